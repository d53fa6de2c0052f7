// What the `migrate` package needs of the `db` package's connection objects.
#pragma once

#include "runtime/value.h"
#include "stdlib/stores/db/driver.h"

namespace vorn::stdlib::db {

// The driver behind a connection or transaction object of this package; false for any
// other value (a map of script functions, say).
bool connDriver(const runtime::Value& conn, DriverKind* kind);
// Whether the value is a connection object of this package (not a transaction), with
// its `begin`.
bool isConnObject(const runtime::Value& conn);

}  // namespace vorn::stdlib::db
