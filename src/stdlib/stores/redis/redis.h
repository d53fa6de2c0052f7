// What the `cluster` package needs of the `redis` package.
#pragma once

#include <memory>

#include "runtime/value.h"
#include "stdlib/stores/redis/resp.h"

namespace vorn::stdlib::redis {

// The client behind a client object of this package (or a map holding its members);
// null for any other value.
std::shared_ptr<Client> clientOf(const runtime::Value& obj);

}  // namespace vorn::stdlib::redis
