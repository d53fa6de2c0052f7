// The store packages: SQL databases and migrations, Redis, NATS, MongoDB and AMQP.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageAMQP(runtime::Env* env);
runtime::Value packageDB(runtime::Env* env);
runtime::Value packageMigrate(runtime::Env* env);
runtime::Value packageMongo(runtime::Env* env);
runtime::Value packageNATS(runtime::Env* env);
runtime::Value packageRedis(runtime::Env* env);

}  // namespace vorn::stdlib
