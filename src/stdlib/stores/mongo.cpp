// The `mongo` package: a pool of clients per `connect`, each call ending by its deadline,
// collections whose members convert script values to BSON and back, and the server's
// answers as results.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/dynlib.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/stores/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace mongopkg {

namespace {

// Gives scripts access to MongoDB through a driver loaded at run time. Connecting loads the
// driver, parses the target, builds a pool and pings the server; the script then gets a map of
// functions that share the pool. A collection call first converts its arguments to BSON, then
// borrows a driver client under a deadline, runs one operation and turns the reply into script
// values. The deadline lives beside the borrowed client, and the wrapped network streams read it
// before each read and write. Closing the pool refuses new calls and waits for running ones.
constexpr const char* kBsonSoname = "libbson-1.0.so.0";
constexpr const char* kMongocSoname = "libmongoc-1.0.so.0";

// libmongoc and libbson are loaded on the first connect rather than linked: mapping them
// (with their TLS, compression and SASL libraries) costs every run of vorn milliseconds
// of start-up. Header macros and inline functions that call the libraries are not used.
#define BSON_FUNCTIONS(X)          \
  X(bson_append_array_begin)       \
  X(bson_append_array_end)         \
  X(bson_append_bool)              \
  X(bson_append_document_begin)    \
  X(bson_append_document_end)      \
  X(bson_append_double)            \
  X(bson_append_int32)             \
  X(bson_append_int64)             \
  X(bson_append_iter)              \
  X(bson_append_null)              \
  X(bson_append_oid)               \
  X(bson_append_utf8)              \
  X(bson_append_value)             \
  X(bson_as_relaxed_extended_json) \
  X(bson_concat)                   \
  X(bson_decimal128_to_string)     \
  X(bson_destroy)                  \
  X(bson_free)                     \
  X(bson_iter_as_int64)            \
  X(bson_iter_bool)                \
  X(bson_iter_date_time)           \
  X(bson_iter_decimal128)          \
  X(bson_iter_double)              \
  X(bson_iter_init)                \
  X(bson_iter_init_find)           \
  X(bson_iter_int32)               \
  X(bson_iter_int64)               \
  X(bson_iter_key)                 \
  X(bson_iter_next)                \
  X(bson_iter_oid)                 \
  X(bson_iter_recurse)             \
  X(bson_iter_type)                \
  X(bson_iter_utf8)                \
  X(bson_iter_value)               \
  X(bson_new)                      \
  X(bson_oid_copy)                 \
  X(bson_oid_init)                 \
  X(bson_oid_to_string)            \
  X(bson_set_error)                \
  X(bson_value_copy)               \
  X(bson_value_destroy)
// Each list is expanded twice, once to declare the members of MongoApi and once to bind them in
// mg(), so a driver function has to be named in a list before it can be called as mg().name.
#define MONGOC_FUNCTIONS(X)                \
  X(mongoc_client_command_simple)          \
  X(mongoc_client_get_collection)          \
  X(mongoc_client_destroy)                 \
  X(mongoc_client_new_from_uri_with_error) \
  X(mongoc_client_set_error_api)           \
  X(mongoc_client_set_stream_initiator)    \
  X(mongoc_stream_check_closed)            \
  X(mongoc_stream_close)                   \
  X(mongoc_stream_destroy)                 \
  X(mongoc_stream_failed)                  \
  X(mongoc_stream_flush)                   \
  X(mongoc_stream_readv)                   \
  X(mongoc_stream_setsockopt)              \
  X(mongoc_stream_should_retry)            \
  X(mongoc_stream_timed_out)               \
  X(mongoc_stream_writev)                  \
  X(mongoc_collection_count_documents)     \
  X(mongoc_collection_delete_many)         \
  X(mongoc_collection_delete_one)          \
  X(mongoc_collection_destroy)             \
  X(mongoc_collection_find_with_opts)      \
  X(mongoc_collection_insert_many)         \
  X(mongoc_collection_insert_one)          \
  X(mongoc_collection_update_many)         \
  X(mongoc_collection_update_one)          \
  X(mongoc_cursor_destroy)                 \
  X(mongoc_cursor_error)                   \
  X(mongoc_cursor_next)                    \
  X(mongoc_uri_destroy)                    \
  X(mongoc_uri_get_option_as_int32)        \
  X(mongoc_uri_has_option)                 \
  X(mongoc_uri_new_with_error)             \
  X(mongoc_uri_set_option_as_int32)        \
  X(mongoc_init)                           \
  X(mongoc_log_set_handler)
// The driver's functions as members, filled once by mg(). The error member must be found empty
// before any of them is called; connect makes that check for the package.
struct MongoApi {
  VORN_DYNLIB_FUNCTIONS(BSON_FUNCTIONS)
  VORN_DYNLIB_FUNCTIONS(MONGOC_FUNCTIONS)
  // Exported, though only declared in the driver's private headers.
  mongoc_stream_initiator_t mongoc_client_default_stream_initiator = nullptr;
  std::string error;  // why loading failed; empty once the driver is initialised
};

const MongoApi& mg() {
  // Never destroyed: objects released during exit still call through it.
  static MongoApi& api = *new MongoApi;
  static std::once_flag once;
  // The first caller loads the libraries, and other threads that arrive meanwhile wait until it is
  // done. A failed load is not tried again: its error stays for the life of the process.
  std::call_once(once, [] {
    runtime::DynLib bson(kBsonSoname);
    VORN_DYNLIB_BIND(bson, api, BSON_FUNCTIONS);
    runtime::DynLib mongoc(kMongocSoname);
    VORN_DYNLIB_BIND(mongoc, api, MONGOC_FUNCTIONS);
    mongoc.Bind("mongoc_client_default_stream_initiator",
                &api.mongoc_client_default_stream_initiator);
    // The error of libbson is preferred when both failed. On any error the driver is left
    // uninitialised.
    api.error = !bson.error().empty() ? bson.error() : mongoc.error();
    if (!api.error.empty()) return;
    // The driver's shared-memory counters leave a /dev/shm file behind every process that
    // exits without mongoc_cleanup; plain memory serves the same counters.
    std::string ignored;
    // Must happen before mongoc_init. A value already in the environment is left alone, so the
    // user's own choice wins.
    if (!processGetenv("MONGOC_DISABLE_SHM", &ignored)) {
      setProcessEnv("MONGOC_DISABLE_SHM", "1", &ignored);
    }
    api.mongoc_init();
    // The client's own log lines (server monitoring) are not the script's output.
    api.mongoc_log_set_handler(nullptr, nullptr);
  });
  return api;
}

// Bounds the recursion in both directions. Values nested deeper are refused when written and come
// back as null when read.
constexpr int kMaxDepth = 100;

Value mongoErr(std::string_view message) { return errRes(message, "mongo"); }

// An owned BSON document (bson_t's alignment attribute rules out template wrappers).
class BsonPtr {
 public:
  // Holds null until a document is put in.
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : p_(b) {}
  // The source is set to null so that the document is destroyed once, by its new owner.
  BsonPtr(BsonPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    reset(o.p_);
    o.p_ = nullptr;
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(nullptr); }
  bson_t* get() const { return p_; }
  // Takes ownership of b and destroys the document held before.
  void reset(bson_t* b) {
    if (p_ != nullptr) mg().bson_destroy(p_);
    p_ = b;
  }

 private:
  bson_t* p_ = nullptr;
};

// ---- Script values to BSON ------------------------------------------------------------

bool appendValue(bson_t* doc, std::string_view key, const Value& v, int depth, std::string* err);

// Appends the entries of v to doc, which is already open. The caller guarantees that v is a map or
// a struct. On false doc is only partly filled and must not be sent.
bool appendDocument(bson_t* doc, const Value& v, int depth, std::string* err) {
  // A nested map costs two levels, one in appendValue and one here. The top document is at depth
  // 0, a map inside it at 2, the next at 4, so the fiftieth is at 100 and passes while the next,
  // at 102, is refused.
  if (depth > kMaxDepth) {
    *err = "document nested too deeply";
    return false;
  }
  if (v.IsMap()) {
    for (const auto& [k, item] : v.AsMap()->Entries()) {
      if (!appendValue(doc, k.S(), item, depth + 1, err)) return false;
    }
    return true;
  }
  for (const auto& [k, item] : v.AsStruct()->FieldsSnapshot()) {
    if (!appendValue(doc, k, item, depth + 1, err)) return false;
  }
  return true;
}

bool appendValue(bson_t* doc, std::string_view key, const Value& v, int depth, std::string* err) {
  // A string_view need not end in a NUL, so the key is passed with its length.
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  // Tested for each value on the way down, so a Secret deep inside a document is refused as well.
  if (isSecret(v)) {
    *err = std::string(kSecretAsData);
    return false;
  }
  if (v.IsResult()) {
    // An ok result is stored as the value it holds, under the same key and with no extra nesting.
    if (v.AsResult()->ok) return appendValue(doc, key, v.AsResult()->val, depth, err);
    // A failed result becomes a small document, {"error": text}, and does not make the conversion
    // fail.
    bson_t child;
    mg().bson_append_document_begin(doc, k, klen, &child);
    std::string text = v.AsResult()->err.String();
    mg().bson_append_utf8(&child, "error", 5, text.data(), static_cast<int>(text.size()));
    return mg().bson_append_document_end(doc, &child);
  }
  switch (v.kind()) {
    case runtime::Kind::Null:
      return mg().bson_append_null(doc, k, klen);
    case runtime::Kind::Bool:
      return mg().bson_append_bool(doc, k, klen, v.B());
    case runtime::Kind::Int:
      return mg().bson_append_int64(doc, k, klen, v.I());
    case runtime::Kind::Float:
      return mg().bson_append_double(doc, k, klen, v.F());
    case runtime::Kind::Str:
      return mg().bson_append_utf8(doc, k, klen, v.S().data(), static_cast<int>(v.S().size()));
    case runtime::Kind::List: {
      bson_t child;
      mg().bson_append_array_begin(doc, k, klen, &child);
      std::vector<Value> items = v.AsList()->Snapshot();
      // BSON stores an array as a document whose keys are the positions as text, "0", "1" and so
      // on.
      for (size_t i = 0; i < items.size(); i++) {
        // Checked per item, so an empty list passes at any depth. A list costs one level where a
        // map costs two.
        if (depth > kMaxDepth) {
          *err = "document nested too deeply";
          return false;
        }
        std::string idx = std::to_string(i);
        if (!appendValue(&child, idx, items[i], depth + 1, err)) return false;
      }
      return mg().bson_append_array_end(doc, &child);
    }
    case runtime::Kind::Map:
    case runtime::Kind::Struct: {
      bson_t child;
      mg().bson_append_document_begin(doc, k, klen, &child);
      if (!appendDocument(&child, v, depth + 1, err)) return false;
      return mg().bson_append_document_end(doc, &child);
    }
    // Kinds without a BSON counterpart here are stored as their text.
    default: {
      std::string text = v.String();
      return mg().bson_append_utf8(doc, k, klen, text.data(), static_cast<int>(text.size()));
    }
  }
}

// A map or struct as a document; false with *err set for anything else.
bool toDocument(const Value& v, BsonPtr* out, std::string* err) {
  // An ok result stands for its value. A failed one stays a result and is refused below, as it is
  // neither map nor struct.
  Value d = v.IsResult() && v.AsResult()->ok ? v.AsResult()->val : v;
  if (isSecret(d)) {
    *err = std::string(kSecretAsData);
    return false;
  }
  if (!d.IsMap() && !d.IsStruct()) {
    *err = "document must be a map, got " + std::string(d.KindName());
    return false;
  }
  // *out is filled only from here on, and holds a usable document only when the return value is
  // true.
  out->reset(mg().bson_new());
  return appendDocument(out->get(), d, 0, err);
}

// Reading members: absent, null or a value that is no document matches everything.
bool readFilter(Args a, size_t i, BsonPtr* out, std::string* err) {
  if (a.size() > i && !a[i].IsNull()) {
    // Unwraps an ok result, so the answer of another call can be passed as a filter directly.
    Value d = a[i].IsResult() && a[i].AsResult()->ok ? a[i].AsResult()->val : a[i];
    // A Secret is refused, not read as a filter that matches everything.
    if (d.IsMap() || d.IsStruct()) return toDocument(d, out, err);
  }
  out->reset(mg().bson_new());
  return true;
}

// ---- BSON to script values ------------------------------------------------------------

Value iterValue(bson_iter_t* it, int depth);

// Reads the elements after the iterator's position, for documents and arrays alike. An array keeps
// the order of its items and drops the position keys.
Value docValue(bson_iter_t* it, bool array, int depth) {
  std::vector<Value> items;
  Value m = runtime::NewMap();
  while (mg().bson_iter_next(it)) {
    Value v = iterValue(it, depth + 1);
    if (array) {
      items.push_back(std::move(v));
    } else {
      m.AsMap()->Set(mg().bson_iter_key(it), std::move(v));
    }
  }
  return array ? runtime::List(std::move(items)) : m;
}

Value iterValue(bson_iter_t* it, int depth) {
  switch (mg().bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: {
      double d = mg().bson_iter_double(it);
      // Whole numbers come back as Int: 3.0 gives 3, while 2.5 stays a Float. The bound lies just
      // below the largest int64, about 9.22e18, because converting a larger double would be
      // undefined; NaN and infinity are stopped by isfinite.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
        return runtime::Int(static_cast<int64_t>(d));
      return runtime::Float(d);
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = mg().bson_iter_utf8(it, &len);
      // Built from pointer and length, so a NUL inside the string does not cut it short.
      return runtime::Str(std::string_view(s, len));
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      // Reading costs one level for each document or array. One that is too deep, or cannot be
      // entered, becomes null and the rest of the document is still read.
      if (depth > kMaxDepth || !mg().bson_iter_recurse(it, &child)) return Value();
      return docValue(&child, mg().bson_iter_type(it) == BSON_TYPE_ARRAY, depth);
    }
    case BSON_TYPE_OID: {
      // Room for 24 hex digits and the closing NUL.
      char hex[25];
      mg().bson_oid_to_string(mg().bson_iter_oid(it), hex);
      // Ids inside documents get this wrapped form, whereas insert reports the bare hex digits
      // from stringifyID.
      return runtime::Str("ObjectID(\"" + std::string(hex) + "\")");
    }
    case BSON_TYPE_BOOL:
      return runtime::Bool(mg().bson_iter_bool(it));
    case BSON_TYPE_DATE_TIME:
      // BSON keeps a date as milliseconds since the Unix epoch, and the script gets that count as
      // decimal text: one second after the epoch is "1000".
      return runtime::Str(std::to_string(mg().bson_iter_date_time(it)));
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return Value();
    case BSON_TYPE_INT32:
      return runtime::Int(mg().bson_iter_int32(it));
    case BSON_TYPE_INT64:
      return runtime::Int(mg().bson_iter_int64(it));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      mg().bson_iter_decimal128(it, &d);
      // Kept as text because a Float could not hold the up to 34 decimal digits.
      char buf[BSON_DECIMAL128_STRING];
      mg().bson_decimal128_to_string(&d, buf);
      return runtime::Str(buf);
    }
    default: {
      // Other types as their extended-JSON text.
      bson_t tmp = BSON_INITIALIZER;
      // The JSON writer takes whole documents, so the element is put in a temporary one under the
      // key "v". The resulting text therefore includes that wrapper.
      mg().bson_append_iter(&tmp, "v", 1, it);
      size_t len = 0;
      char* json = mg().bson_as_relaxed_extended_json(&tmp, &len);
      std::string text = json != nullptr ? std::string(json, len) : "";
      mg().bson_free(json);
      mg().bson_destroy(&tmp);
      return runtime::Str(text);
    }
  }
}

Value bsonToValue(const bson_t* doc) {
  bson_iter_t it;
  // A document that cannot be iterated gives an empty map, not an error.
  if (!mg().bson_iter_init(&it, doc)) return runtime::NewMap();
  return docValue(&it, false, 0);
}

// The id that insert reports, as plain text. A null pointer gives an empty string.
std::string stringifyID(const bson_value_t* id) {
  if (id == nullptr) return "";
  switch (id->value_type) {
    case BSON_TYPE_OID: {
      char hex[25];
      mg().bson_oid_to_string(&id->value.v_oid, hex);
      return hex;
    }
    case BSON_TYPE_UTF8:
      return std::string(id->value.v_utf8.str, id->value.v_utf8.len);
    case BSON_TYPE_INT32:
      return std::to_string(id->value.v_int32);
    case BSON_TYPE_INT64:
      return std::to_string(id->value.v_int64);
    default: {
      bson_t tmp = BSON_INITIALIZER;
      // Less common types take the path of iterValue, which needs an iterator, so the value is
      // first put in a temporary document. An id of 7.0 thus reads "7".
      mg().bson_append_value(&tmp, "v", 1, id);
      bson_iter_t it;
      mg().bson_iter_init_find(&it, &tmp, "v");
      std::string text = iterValue(&it, 0).String();
      mg().bson_destroy(&tmp);
      return text;
    }
  }
}

// Documents of one integer field (the header's BCON macros would call libbson directly).
BsonPtr int32Doc(const char* key, int32_t v) {
  BsonPtr doc(mg().bson_new());
  // A key length of -1 tells the library to measure the NUL-terminated key itself.
  mg().bson_append_int32(doc.get(), key, -1, v);
  return doc;
}

BsonPtr int64Doc(const char* key, int64_t v) {
  BsonPtr doc(mg().bson_new());
  mg().bson_append_int64(doc.get(), key, -1, v);
  return doc;
}

// A counter from a server reply. A missing field, or one that is no number, reads as 0.
int64_t replyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (!mg().bson_iter_init_find(&it, reply, key)) return 0;
  bson_type_t type = mg().bson_iter_type(&it);
  // The type is tested first because bson_iter_as_int64 would also accept a boolean and turn true
  // into 1.
  bool number = type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64 || type == BSON_TYPE_DOUBLE;
  return number ? mg().bson_iter_as_int64(&it) : 0;
}

// ---- Client and collections -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Time limits of the members, each counted from the start of the call.
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kOpTimeout{10};
// Used by find and insert_many, whose work grows with the number of documents.
constexpr std::chrono::seconds kLongOpTimeout{30};
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// One client of the package's own pool and the deadline of the call using it. The
// driver's time limits are per socket read or write; its streams are wrapped so that
// every read and write ends by the call's deadline however many the call makes.
struct PooledClient {
  // Not released by this struct: the pool destroys the driver client before it drops the entry.
  mongoc_client_t* client = nullptr;
  Clock::time_point due = Clock::time_point::max();  // of the call that holds the client
};

// A stream that hands each read and write to the driver's own stream with the time
// limit cut to what is left before the deadline.
struct DeadlineStream {
  mongoc_stream_t vtable;  // first, so that the driver's pointer is this object's
  // Owned by the wrapper: the destroy and failed callbacks release it.
  mongoc_stream_t* inner;
  // Not owned. The deadline is read through this pointer at each read and write, so a connection
  // kept open between calls follows the deadline of the call now using it. The entry must
  // therefore stay at one address.
  const PooledClient* owner;
  // Set by cutTimeout and read by the timed_out callback. The inner stream was never asked in that
  // case and could not report the time-out itself.
  bool timedOut = false;
};

constexpr int kDeadlineStreamType = 0x7601;

// Valid only for streams made by deadlineStream.
DeadlineStream* self(mongoc_stream_t* s) { return reinterpret_cast<DeadlineStream*>(s); }

// The time limit a read or write gets: the driver's (negative means none, 0 means do not
// wait) cut to the time left; false once nothing is left.
bool cutTimeout(DeadlineStream* ds, int32_t* timeout) {
  Clock::time_point due = ds->owner->due;
  // The largest time point means no deadline, as between calls; the driver's own limit then
  // stands.
  if (due == Clock::time_point::max()) return true;
  // With 2500 ms left, a limit of 10000 or -1 becomes 2500, while 400 and 0 stay as they are. The
  // count is cut to whole milliseconds, so less than one millisecond left already counts as
  // expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
  if (left <= 0) {
    ds->timedOut = true;
    // The callers return -1 after this, and errno carries the reason, as it would for a failed
    // socket call.
    errno = ETIMEDOUT;
    return false;
  }
  if (*timeout < 0 || *timeout > left)
    *timeout = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
  return true;
}

// Takes over inner and returns the wrapper in the form the driver knows. The wrapper starts
// zeroed, so a callback not assigned below stays null.
mongoc_stream_t* deadlineStream(mongoc_stream_t* inner, const PooledClient* owner) {
  auto* ds = new DeadlineStream{};
  ds->inner = inner;
  ds->owner = owner;
  mongoc_stream_t& v = ds->vtable;
  v.type = kDeadlineStreamType;
  // The driver ends a stream through either destroy or failed. Both pass the matching call to the
  // inner stream first and then delete the wrapper, which must not be used afterwards.
  v.destroy = [](mongoc_stream_t* s) {
    mg().mongoc_stream_destroy(self(s)->inner);
    delete self(s);
  };
  v.failed = [](mongoc_stream_t* s) {
    mg().mongoc_stream_failed(self(s)->inner);
    delete self(s);
  };
  v.close = [](mongoc_stream_t* s) { return mg().mongoc_stream_close(self(s)->inner); };
  v.flush = [](mongoc_stream_t* s) { return mg().mongoc_stream_flush(self(s)->inner); };
  // Only writev and readv wait under the deadline; the remaining operations go to the inner stream
  // unchanged. An expired deadline returns -1 without touching the network.
  v.writev = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, int32_t timeout) -> ssize_t {
    if (!cutTimeout(self(s), &timeout)) return -1;
    return mg().mongoc_stream_writev(self(s)->inner, iov, n, timeout);
  };
  v.readv = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, size_t min,
               int32_t timeout) -> ssize_t {
    if (!cutTimeout(self(s), &timeout)) return -1;
    return mg().mongoc_stream_readv(self(s)->inner, iov, n, min, timeout);
  };
  v.setsockopt = [](mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
    return mg().mongoc_stream_setsockopt(self(s)->inner, level, name, value, len);
  };
  // Lets the driver reach the stream beneath the wrapper.
  v.get_base_stream = [](mongoc_stream_t* s) { return self(s)->inner; };
  v.check_closed = [](mongoc_stream_t* s) {
    return mg().mongoc_stream_check_closed(self(s)->inner);
  };
  v.timed_out = [](mongoc_stream_t* s) {
    // True for a deadline noticed here as well as for a time-out of the inner stream itself.
    return self(s)->timedOut || mg().mongoc_stream_timed_out(self(s)->inner);
  };
  v.should_retry = [](mongoc_stream_t* s) {
    return mg().mongoc_stream_should_retry(self(s)->inner);
  };
  return &v;
}

mongoc_stream_t* initiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* data,
                                bson_error_t* error) {
  // The driver passes back the pointer registered in Client::With, which is the pool entry and not
  // the driver client.
  auto* pc = static_cast<PooledClient*>(data);
  // A call past its deadline opens no new connection (a retry, or a scan of the server).
  if (Clock::now() >= pc->due) {
    mg().bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s",
                        kDeadlineExceeded);
    return nullptr;
  }
  // The driver's own initiator expects the driver client as its data, so pc->client is passed on
  // in place of the entry.
  mongoc_stream_t* inner =
      mg().mongoc_client_default_stream_initiator(uri, host, pc->client, error);
  // The driver's initiator has already filled in error.
  if (inner == nullptr) return nullptr;
  return deadlineStream(inner, pc);
}

// The clients of one `connect`: single-threaded driver clients, each used by one call
// at a time, kept for reuse.
class Client {
 public:
  // Takes ownership of uri, which is needed for as long as new driver clients may be made from it.
  explicit Client(mongoc_uri_t* uri) : uri_(uri) {}
  // Close is harmless when the pool is already closed. The uri goes last, after the clients made
  // from it.
  ~Client() {
    Close();
    mg().mongoc_uri_destroy(uri_);
  }

  // Runs fn with a client whose every read and write ends within `limit`;
  // "client is disconnected" once closed.
  template <typename F>
  Outcome With(std::chrono::milliseconds limit, F fn) {
    // Declared outside the locked block because the lock covers only the bookkeeping: making a
    // client and running fn happen without it, so calls can overlap.
    std::unique_ptr<PooledClient> pc;
    {
      std::lock_guard lock(mu_);
      if (closed_) return mongoErr("client is disconnected");
      // Counted under the same lock as the closed_ test, so Close either turns this call away or
      // waits for it.
      users_++;
      // The client returned last is used first. With none idle a new one is made below, without an
      // upper limit, so the pool grows to the largest number of calls running at once.
      if (!idle_.empty()) {
        pc = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (pc == nullptr) {
      bson_error_t e;
      pc = std::make_unique<PooledClient>();
      pc->client = mg().mongoc_client_new_from_uri_with_error(uri_, &e);
      if (pc->client == nullptr) {
        // Takes back the count from users_++; without it Close would wait for ever.
        Done(nullptr);
        return mongoErr(e.message);
      }
      mg().mongoc_client_set_error_api(pc->client, MONGOC_ERROR_API_VERSION_2);
      // The raw pointer stays valid when pc is moved into idle_ and out again, because the entry
      // itself does not move. It has to be registered before fn runs, since the first operation
      // opens the connection.
      mg().mongoc_client_set_stream_initiator(pc->client, initiateStream, pc.get());
    }
    // The limit counts from here, after the client was obtained, and covers the whole of fn.
    pc->due = Clock::now() + limit;
    Outcome r = fn(pc->client);
    // A failure at the deadline is the deadline's, whichever step of the call it cut.
    bool failed = r.value.IsResult() && !r.value.AsResult()->ok;
    // A socket or server-selection message caused by the cut is replaced by the deadline message.
    // A success that arrives late is kept.
    if (failed && Clock::now() >= pc->due) r = mongoErr(kDeadlineExceeded);
    // Lifts the deadline before the client goes idle, so that an expired one does not affect
    // traffic outside a call, such as that of destroying the client.
    pc->due = Clock::time_point::max();
    Done(std::move(pc));
    return r;
  }

  // True for the call that closes the pool, false when it was closed before. Must not be called
  // from inside the fn of With, which would wait for itself.
  bool Close() {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    // Set before the wait, so no new call can start meanwhile. The wait gives up mu_ while it
    // sleeps, which lets running calls enter Done.
    closed_ = true;
    released_.wait(lock, [this] { return users_ == 0; });
    // Handles the clients idle at this point. Those in use when closed_ was set have been
    // destroyed by Done.
    for (auto& pc : idle_) mg().mongoc_client_destroy(pc->client);
    idle_.clear();
    return true;
  }

 private:
  // A call is over: its client goes back for reuse, or is destroyed once closed.
  void Done(std::unique_ptr<PooledClient> pc) {
    // Called once for each users_++, with null when no client could be made.
    std::lock_guard lock(mu_);
    if (pc != nullptr) {
      if (closed_) {
        // Destroyed before users_ drops, so Close does not return, and the uri is not released,
        // while a client is still going away.
        mg().mongoc_client_destroy(pc->client);
      } else {
        idle_.push_back(std::move(pc));
      }
    }
    users_--;
    // Notified with the lock held: a waiting Close can go on only after the lock is released, so
    // the object is still whole during this call.
    released_.notify_all();
  }

  mongoc_uri_t* uri_;
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<std::unique_ptr<PooledClient>> idle_;  // guarded by mu_
  int users_ = 0;                                    // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

// Sends {"ping": 1} to the admin database. A new driver client has no connection yet, so this is
// also what shows whether the server can be reached.
Outcome ping(const std::shared_ptr<Client>& cl, std::chrono::milliseconds limit) {
  return cl->With(limit, [](mongoc_client_t* c) -> Outcome {
    BsonPtr cmd = int32Doc("ping", 1);
    bson_error_t err;
    bool ok = mg().mongoc_client_command_simple(c, "admin", cmd.get(), nullptr, nullptr, &err);
    if (!ok) return mongoErr(err.message);
    return runtime::Ok(runtime::Bool(true));
  });
}

// Runs fn with the named collection.
template <typename F>
Outcome withCollection(const std::shared_ptr<Client>& cl, const std::string& db,
                       const std::string& name, std::chrono::milliseconds limit, F fn) {
  return cl->With(limit, [&](mongoc_client_t* c) -> Outcome {
    // The handle belongs to the borrowed client, so it is destroyed before With puts that client
    // back in the pool. fn must not keep it.
    mongoc_collection_t* coll = mg().mongoc_client_get_collection(c, db.c_str(), name.c_str());
    Outcome r = fn(coll);
    mg().mongoc_collection_destroy(coll);
    return r;
  });
}

void member(const Value& m, std::string_view prefix, std::string name, int arity,
            runtime::Builtin fn) {
  // The map key is the short name, while the function itself carries the full one, such as
  // "mongo.col.find".
  m.AsMap()->Set(name, runtime::MakeBuiltin(std::string(prefix) + name, arity, std::move(fn)));
}

// Makes no contact with the server. Each member holds its own copy of cl, so the pool lives as
// long as any of them, even when the client value is gone.
Value collectionValue(std::shared_ptr<Client> cl, std::string db, std::string name) {
  Value m = runtime::NewMap();
  const std::string_view p = "mongo.col.";
  member(m, p, "insert", 1, [cl, db, name](Args a) -> Outcome {
    if (a.empty()) return mongoErr("col.insert(doc)");
    BsonPtr doc;
    std::string err;
    if (!toDocument(a[0], &doc, &err)) return mongoErr(err);
    // The id is made here when the document has none, so it can be reported.
    bson_iter_t it;
    bson_value_t id;
    // An id given by the script is kept, whatever its type.
    if (mg().bson_iter_init_find(&it, doc.get(), "_id")) {
      // A copy, because the iterator's value points into doc.
      mg().bson_value_copy(mg().bson_iter_value(&it), &id);
    } else {
      bson_oid_t oid;
      mg().bson_oid_init(&oid, nullptr);
      BsonPtr withId(mg().bson_new());
      mg().bson_append_oid(withId.get(), "_id", 3, &oid);
      // The id is written first and the other fields are added behind it: {"a": 1} becomes {"_id":
      // ..., "a": 1}.
      mg().bson_concat(withId.get(), doc.get());
      doc = std::move(withId);
      // Filled in by hand so that the reporting and release below treat both cases alike.
      id.value_type = BSON_TYPE_OID;
      mg().bson_oid_copy(&oid, &id.value.v_oid);
    }
    Outcome r = withCollection(cl, db, name, kOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      bson_error_t e;
      if (!mg().mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &e))
        return mongoErr(e.message);
      Value out = runtime::NewMap();
      out.AsMap()->Set("id", runtime::Str(stringifyID(&id)));
      return runtime::Ok(out);
    });
    // Released after the call, as its callback still reads the id, and on failure as well as
    // success.
    mg().bson_value_destroy(&id);
    return r;
  });
  member(m, p, "insert_many", 1, [cl, db, name](Args a) -> Outcome {
    if (a.empty() || !a[0].IsList()) return mongoErr("col.insert_many([doc\u2026])");
    // The whole list is converted before the server is contacted, so one bad item means that
    // nothing is inserted.
    std::vector<BsonPtr> docs;
    for (const Value& item : a[0].AsList()->Snapshot()) {
      BsonPtr d;
      std::string err;
      if (!toDocument(item, &d, &err)) return mongoErr(err);
      docs.push_back(std::move(d));
    }
    // The client asserts on an empty batch, which would end the process.
    if (docs.empty()) return mongoErr("must provide at least one element in input slice");
    // Plain pointers for the driver's array, valid while docs lives. They are void pointers
    // because bson_t, with its alignment attribute, does not go well into templates.
    std::vector<const void*> ptrs;
    for (const BsonPtr& d : docs) ptrs.push_back(d.get());
    return withCollection(cl, db, name, kLongOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      bson_t reply;
      bson_error_t e;
      bool ok = mg().mongoc_collection_insert_many(
          coll, reinterpret_cast<const bson_t**>(ptrs.data()), ptrs.size(), nullptr, &reply, &e);
      // The count must be read before the reply is destroyed. The driver fills the reply on
      // failure too, so it is released before ok is tested.
      int64_t n = replyInt(&reply, "insertedCount");
      mg().bson_destroy(&reply);
      if (!ok) return mongoErr(e.message);
      return runtime::Ok(runtime::Int(n));
    });
  });
  member(m, p, "find", 2, [cl, db, name](Args a) -> Outcome {
    BsonPtr filter;
    std::string err;
    if (!readFilter(a, 0, &filter, &err)) return mongoErr(err);
    BsonPtr opts(mg().bson_new());
    if (a.size() > 1) {
      int64_t limit = mapGetInt(a[1], "limit", 0);
      int64_t skip = mapGetInt(a[1], "skip", 0);
      // A limit or skip of zero or less is left out and so has no effect.
      if (limit > 0) mg().bson_append_int64(opts.get(), "limit", -1, limit);
      if (skip > 0) mg().bson_append_int64(opts.get(), "skip", -1, skip);
    }
    return withCollection(cl, db, name, kLongOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      mongoc_cursor_t* cur =
          mg().mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
      std::vector<Value> rows;
      // Belongs to the cursor and is valid only until the next step, so each row is converted at
      // once.
      const bson_t* doc;
      while (mg().mongoc_cursor_next(cur, &doc)) rows.push_back(bsonToValue(doc));
      bson_error_t e;
      // mongoc_cursor_next returns false both at the end and on an error, so the cursor has to be
      // asked. After an error the rows read so far are dropped.
      bool failed = mg().mongoc_cursor_error(cur, &e);
      mg().mongoc_cursor_destroy(cur);
      if (failed) return mongoErr(e.message);
      return runtime::Ok(runtime::List(std::move(rows)));
    });
  });
  member(m, p, "find_one", 1, [cl, db, name](Args a) -> Outcome {
    BsonPtr filter;
    std::string err;
    if (!readFilter(a, 0, &filter, &err)) return mongoErr(err);
    // The server is asked for a single document, so no further ones are sent.
    BsonPtr opts = int64Doc("limit", 1);
    return withCollection(cl, db, name, kOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      mongoc_cursor_t* cur =
          mg().mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
      const bson_t* doc;
      // Stays null when nothing matches, so the script gets an ok result holding null, not an
      // error.
      Value out;
      if (mg().mongoc_cursor_next(cur, &doc)) out = bsonToValue(doc);
      bson_error_t e;
      bool failed = mg().mongoc_cursor_error(cur, &e);
      mg().mongoc_cursor_destroy(cur);
      if (failed) return mongoErr(e.message);
      return runtime::Ok(out);
    });
  });
  member(m, p, "update", 3, [cl, db, name](Args a) -> Outcome {
    if (a.size() < 2) return mongoErr("col.update(filter, update, many?)");
    // Comes before the type checks, so a Secret in either place gets its own message.
    if (holdsSecret(a.first(2))) return secretAsData("mongo");
    // A filter that is no map never stands for "every document".
    if (!a[0].IsMap()) return mongoErr("filter must be a map");
    BsonPtr filter, update;
    std::string err;
    if (!toDocument(a[0], &filter, &err)) return mongoErr(err);
    Value u = a[1].IsMap() ? a[1] : runtime::NewMap();
    bool hasOperator = false;
    for (const Value& k : u.AsMap()->Keys()) hasOperator = hasOperator || k.S().starts_with("$");
    // Plain fields are wrapped: {"age": 5} becomes {"$set": {"age": 5}}, which changes that field
    // and leaves the others. {"$inc": {"n": 1}} is passed on as it is; one key starting with a
    // dollar is enough for that.
    if (!hasOperator) {
      Value wrapped = runtime::NewMap();
      wrapped.AsMap()->Set("$set", u);
      u = wrapped;
    }
    if (!toDocument(u, &update, &err)) return mongoErr(err);
    // Needs a real true: a missing argument, or another kind such as 1, updates one document.
    bool many = a.size() > 2 && a[2].IsBool() && a[2].B();
    return withCollection(cl, db, name, kOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      bson_t reply;
      bson_error_t e;
      bool ok = many ? mg().mongoc_collection_update_many(coll, filter.get(), update.get(), nullptr,
                                                          &reply, &e)
                     : mg().mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr,
                                                         &reply, &e);
      // Counts documents actually changed; one that matched but already held the new values is not
      // included.
      int64_t n = replyInt(&reply, "modifiedCount");
      mg().bson_destroy(&reply);
      if (!ok) return mongoErr(e.message);
      return runtime::Ok(runtime::Int(n));
    });
  });
  member(m, p, "delete", 2, [cl, db, name](Args a) -> Outcome {
    if (a.empty()) return mongoErr("col.delete(filter, many?)");
    // A missing map is refused, and so is a struct. An empty map is accepted and matches every
    // document.
    if (!a[0].IsMap()) return mongoErr("filter must be a map");
    BsonPtr filter;
    std::string err;
    if (!toDocument(a[0], &filter, &err)) return mongoErr(err);
    // As in update, only a real true widens the call from the first match to all of them.
    bool many = a.size() > 1 && a[1].IsBool() && a[1].B();
    return withCollection(cl, db, name, kOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      bson_t reply;
      bson_error_t e;
      bool ok = many ? mg().mongoc_collection_delete_many(coll, filter.get(), nullptr, &reply, &e)
                     : mg().mongoc_collection_delete_one(coll, filter.get(), nullptr, &reply, &e);
      int64_t n = replyInt(&reply, "deletedCount");
      mg().bson_destroy(&reply);
      if (!ok) return mongoErr(e.message);
      return runtime::Ok(runtime::Int(n));
    });
  });
  member(m, p, "count", 1, [cl, db, name](Args a) -> Outcome {
    BsonPtr filter;
    std::string err;
    if (!readFilter(a, 0, &filter, &err)) return mongoErr(err);
    return withCollection(cl, db, name, kOpTimeout, [&](mongoc_collection_t* coll) -> Outcome {
      bson_error_t e;
      // A negative count is the driver's sign of failure, and e is read only then.
      int64_t n =
          mg().mongoc_collection_count_documents(coll, filter.get(), nullptr, nullptr, nullptr, &e);
      if (n < 0) return mongoErr(e.message);
      return runtime::Ok(runtime::Int(n));
    });
  });
  return m;
}

// Each member shares the pool through cl. After close, the collections made from this client
// answer "client is disconnected" as well.
Value clientValue(std::shared_ptr<Client> cl) {
  Value m = runtime::NewMap();
  member(m, "mongo.", "collection", 2, [cl](Args a) -> Outcome {
    if (a.size() < 2) return mongoErr("m.collection(db, name)");
    // Refused before the names are turned into text.
    if (holdsSecret(a.first(2))) return secretAsData("mongo");
    return collectionValue(cl, a[0].String(), a[1].String());
  });
  member(m, "mongo.", "close", 0, [cl](Args) -> Outcome {
    // Waits for calls still running on other threads. A second close is an error for the script.
    if (!cl->Close()) return mongoErr("client is disconnected");
    return runtime::Ok(runtime::Unit());
  });
  member(m, "mongo.", "ping", 0, [cl](Args) -> Outcome { return ping(cl, kOpTimeout); });
  return m;
}

Outcome connect(Args a) {
  // The first use of the driver, which loads it. Nothing else in the package may touch the driver
  // before this test, and the other functions are reached only through a successful connect.
  if (!mg().error.empty()) return mongoErr(mg().error);
  ConnTarget target = a.empty() ? ConnTarget() : ConnTarget(a[0]);
  if (target.text().empty()) target = ConnTarget(std::string("mongodb://127.0.0.1:27017"));
  bson_error_t e;
  mongoc_uri_t* uri = mg().mongoc_uri_new_with_error(target.text().c_str(), &e);
  // The driver's message may quote the target, so it goes through Scrub before the script sees it.
  if (uri == nullptr) return mongoErr(target.Scrub(e.message));
  // Connecting and the first ping share 5 s. Every read and write of a call ends by
  // the call's deadline; the connection and server selection time-outs are cut to the
  // shortest deadline, that of connecting.
  for (const char* option : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS}) {
    // Values are in milliseconds. An option that is absent or set to 30000 becomes 5000, while
    // 2000 is kept, so a target can shorten these limits but not extend them.
    if (!mg().mongoc_uri_has_option(uri, option) ||
        mg().mongoc_uri_get_option_as_int32(uri, option, 0) > 5000) {
      mg().mongoc_uri_set_option_as_int32(uri, option, 5000);
    }
  }
  // The pool owns uri from here on, so the paths below do not release it.
  auto cl = std::make_shared<Client>(uri);
  Outcome r = ping(cl, kConnectTimeout);
  if (r.value.IsResult() && !r.value.AsResult()->ok) {
    // Closes the idle client that the ping left behind. The error passes through ScrubErr for the
    // same reason as the parse error above.
    cl->Close();
    return target.ScrubErr(r.value);
  }
  // The client that made the ping stays in the pool, so the first real call reuses its connection.
  return runtime::Ok(clientValue(std::move(cl)));
}

}  // namespace
}  // namespace mongopkg

Value packageMongo(Env*) {
  Value p = pkg();
  set(
      p, "connect", [](Args a) { return mongopkg::connect(a); }, 1);
  return p;
}

}  // namespace vorn::stdlib
