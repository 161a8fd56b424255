// The platform key store on Linux: the freedesktop Secret Service through libsecret.
//
// The bridge runs headless, so the store must never show a prompt and never ask for
// unlocking: a locked collection is reported as unavailable (3), not waited for. The
// service is opened through a SecretService subclass whose prompt functions fail at
// once, on the session bus with exit-on-close turned off (by default losing the bus
// would end the process). Every operation runs on a private main
// context with a cancellable that a timer cancels after kCallTimeoutMs, so a hung
// daemon costs at most that long; cancelling is safe because no prompt is ever open.
//
// Outcomes:
//   item found unlocked              -> the record's result (0, 2, 3 or 4)
//   only locked items match          -> 3
//   nothing matches                  -> 1 when the default collection exists and is
//                                       unlocked; 3 when it is missing or locked
//   service missing, bus gone, hung  -> 3 (a cached service is dropped and the
//                                       operation retried once: the daemon may have
//                                       restarted under us)
//   any other error                  -> 3
//
// Copies of record text: the value libsecret hands us (SecretValue, in its own
// non-swappable memory) is parsed in place and overwritten with zeros before it is
// released. Copies we cannot reach: libsecret's transport buffers (the secret travels
// encrypted when the service agrees to an encrypted session, as gnome-keyring does;
// in a plain session GLib's D-Bus message buffers hold the text and are freed
// without wiping), and the daemon's own memory and keyring file.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>

#include "auth/key_store.h"
#include "platform/scope.h"

#ifndef WE_KEY_STORE_SERVICE_BASE
#error "WE_KEY_STORE_SERVICE_BASE must be defined by the build"
#endif

namespace {

// Upper bound of one operation (every D-Bus call it makes). A healthy service answers
// in milliseconds; a hung one would otherwise hold the caller for GDBus's 25 s per call.
constexpr guint kCallTimeoutMs = 5000;

constexpr char kDefaultAlias[] = "default";
constexpr char kAttributeService[] = "service";
constexpr char kAttributeAccount[] = "account";
// Records are stored as opaque bytes: the store never reinterprets them.
constexpr char kContentType[] = "application/octet-stream";
constexpr char kLockedText[] = "is locked";

const SecretSchema kSchema = {
    WE_KEY_STORE_SERVICE_BASE ".KeyRecord",
    SECRET_SCHEMA_NONE,
    {
        {kAttributeService, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kAttributeAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Why an operation failed, for the retry decision; every one of them is result 3.
enum class Fault {
  kNone,
  kLocked,       // the collection or item is locked
  kUnavailable,  // no service, bus gone, object vanished (the daemon may have restarted)
  kTimedOut,     // our timer cancelled the call
  kFailed,       // anything else
};

GQuark refusal_quark() { return g_quark_from_static_string("we-key-store-refusal"); }

Fault classify(const GError* error) {
  if (error == nullptr) return Fault::kFailed;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return Fault::kLocked;
  if (error->message != nullptr && strstr(error->message, kLockedText) != nullptr) return Fault::kLocked;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return Fault::kTimedOut;
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return Fault::kUnavailable;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return Fault::kUnavailable;
      default:
        return Fault::kFailed;
    }
  }
  return Fault::kFailed;
}

// ---- A SecretService that refuses every prompt ----------------------------------

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, refusal_quark(), 1, "prompting is not allowed");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&refuse_prompt_async),
                          refusal_quark(), 1, "prompting is not allowed");
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void headless_service_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

GType headless_service_type() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType registered = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, g_intern_static_string("WeHeadlessSecretService"), sizeof(SecretServiceClass),
        headless_service_class_init, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, registered);
  }
  return static_cast<GType>(type);
}

// ---- Shared state: one connection and service, used under one lock ---------------

GMutex g_lock;                             // static storage: no init needed
GMainContext* g_context = nullptr;         // private; only iterated under g_lock
GDBusConnection* g_connection = nullptr;   // the session bus, with exit-on-close turned off
SecretService* g_service = nullptr;        // opened on g_connection

void drop_service() {
  if (g_service != nullptr) {
    g_object_unref(g_service);
    g_service = nullptr;
  }
  if (g_connection != nullptr) {
    // Shared with the rest of the process: released, never closed. Once nobody holds
    // a dead connection any more, the next g_bus_get makes a new one.
    g_object_unref(g_connection);
    g_connection = nullptr;
  }
}

// One asynchronous step, waited for on the private context.
struct Pending {
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

void on_ready(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs the context until the step has finished. The timer's cancel ends any call.
void wait_for(Pending* pending) {
  while (pending->result == nullptr) g_main_context_iteration(g_context, TRUE);
}

void pending_clear(Pending* pending) {
  if (pending->result != nullptr) g_object_unref(pending->result);
  if (pending->source != nullptr) g_object_unref(pending->source);
  pending->result = nullptr;
  pending->source = nullptr;
}

gboolean cancel_on_timer(gpointer data) {
  g_cancellable_cancel(static_cast<GCancellable*>(data));
  return G_SOURCE_REMOVE;
}

// Opens the connection and the service when none is cached. Sets *fresh when it did.
Fault ensure_service(GCancellable* cancellable, bool* fresh) {
  *fresh = false;
  if (g_service != nullptr && g_connection != nullptr && !g_dbus_connection_is_closed(g_connection)) {
    return Fault::kNone;
  }
  drop_service();
  *fresh = true;
  GError* error = nullptr;
  Pending pending;
  g_bus_get(G_BUS_TYPE_SESSION, cancellable, on_ready, &pending);
  wait_for(&pending);
  g_connection = g_bus_get_finish(pending.result, &error);
  pending_clear(&pending);
  if (g_connection == nullptr) {
    Fault fault = classify(error);
    g_clear_error(&error);
    return fault == Fault::kFailed ? Fault::kUnavailable : fault;
  }
  // The shared connection would otherwise end the whole process when the bus goes.
  g_dbus_connection_set_exit_on_close(g_connection, FALSE);
  if (g_dbus_connection_is_closed(g_connection)) {
    drop_service();
    return Fault::kUnavailable;
  }

  secret_service_open(headless_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, on_ready,
                      &pending);
  wait_for(&pending);
  SecretService* service = secret_service_open_finish(pending.result, &error);
  pending_clear(&pending);
  if (service == nullptr) {
    Fault fault = classify(error);
    g_clear_error(&error);
    drop_service();
    return fault;
  }
  g_service = service;
  return Fault::kNone;
}

// The default collection, when it exists. Result 0 with *out set, or a fault
// (missing -> unavailable; *out stays null).
Fault default_collection(GCancellable* cancellable, SecretCollection** out) {
  *out = nullptr;
  Pending pending;
  secret_collection_for_alias(g_service, kDefaultAlias, SECRET_COLLECTION_NONE, cancellable, on_ready, &pending);
  wait_for(&pending);
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(pending.result, &error);
  pending_clear(&pending);
  if (error != nullptr) {
    Fault fault = classify(error);
    g_clear_error(&error);
    return fault;
  }
  if (collection == nullptr) return Fault::kFailed;  // no default collection: creating one would prompt
  *out = collection;
  return Fault::kNone;
}

// Nothing matched: "no such item" only when the default collection is there and unlocked.
Fault missing_item_fault(GCancellable* cancellable) {
  SecretCollection* collection = nullptr;
  Fault fault = default_collection(cancellable, &collection);
  if (fault != Fault::kNone) return fault;
  bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked ? Fault::kLocked : Fault::kNone;
}

GList* search(GCancellable* cancellable, GHashTable* attributes, SecretSearchFlags flags, Fault* fault) {
  Pending pending;
  secret_service_search(g_service, &kSchema, attributes, flags, cancellable, on_ready, &pending);
  wait_for(&pending);
  GError* error = nullptr;
  GList* items = secret_service_search_finish(g_service, pending.result, &error);
  pending_clear(&pending);
  *fault = error != nullptr ? classify(error) : Fault::kNone;
  g_clear_error(&error);
  return items;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

// ---- Operations -----------------------------------------------------------------

enum class Verb { kRead, kWrite, kDelete };

struct Request {
  Verb verb;
  int32_t kind;
  const char* service;
  const char* account;
  const void* data;  // write
  size_t length;     // write
  void* out;         // read: the key structure of `kind`
  int32_t result;    // set when the attempt reached the service's answer
};

// Reads: the first unlocked match, parsed from libsecret's own buffer and wiped there.
Fault attempt_read(GCancellable* cancellable, GHashTable* attributes, Request* request) {
  Fault fault = Fault::kNone;
  GList* items = search(cancellable, attributes,
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), &fault);
  if (fault != Fault::kNone) return fault;
  we::scope_exit release_items([&] { free_items(items); });
  SecretValue* value = nullptr;
  bool any_locked = false;
  bool unlocked_without_secret = false;
  for (GList* node = items; node != nullptr && value == nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      any_locked = true;
      continue;
    }
    value = secret_item_get_secret(item);
    if (value == nullptr) unlocked_without_secret = true;
  }
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    request->result = we_key_store_load(request->kind, bytes != nullptr ? bytes : "", length, request->out);
    // The value is shared with the item objects released below; nobody else reads it.
    if (bytes != nullptr && length > 0) sodium_memzero(const_cast<gchar*>(bytes), length);
    secret_value_unref(value);
    return Fault::kNone;
  }
  if (unlocked_without_secret) return Fault::kFailed;
  if (any_locked) return Fault::kLocked;
  fault = missing_item_fault(cancellable);
  if (fault == Fault::kNone) request->result = WE_KEY_STORE_NOT_FOUND;
  return fault;
}

// Writes: into the default collection, replacing an item with the same attributes.
Fault attempt_write(GCancellable* cancellable, GHashTable* attributes, Request* request) {
  SecretCollection* collection = nullptr;
  Fault fault = default_collection(cancellable, &collection);
  if (fault != Fault::kNone) return fault;
  we::scope_exit release_collection([&] { g_object_unref(collection); });
  if (secret_collection_get_locked(collection)) return Fault::kLocked;

  char label[2 * WE_KEY_STORE_NAME_SIZE];
  g_snprintf(label, sizeof label, "%s %s", request->service, request->account);
  SecretValue* value = secret_value_new(static_cast<const gchar*>(request->data),
                                        static_cast<gssize>(request->length), kContentType);
  we::scope_exit release_value([&] {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes != nullptr && length > 0) sodium_memzero(const_cast<gchar*>(bytes), length);
    secret_value_unref(value);
  });
  Pending pending;
  secret_item_create(collection, &kSchema, attributes, label, value, SECRET_ITEM_CREATE_REPLACE, cancellable,
                     on_ready, &pending);
  wait_for(&pending);
  GError* error = nullptr;
  SecretItem* item = secret_item_create_finish(pending.result, &error);
  pending_clear(&pending);
  if (item == nullptr) {
    fault = classify(error);
    g_clear_error(&error);
    return fault;
  }
  g_object_unref(item);
  request->result = WE_KEY_STORE_OK;
  return Fault::kNone;
}

// Deletes: every unlocked match.
Fault attempt_delete(GCancellable* cancellable, GHashTable* attributes, Request* request) {
  Fault fault = Fault::kNone;
  GList* items = search(cancellable, attributes, SECRET_SEARCH_ALL, &fault);
  if (fault != Fault::kNone) return fault;
  we::scope_exit release_items([&] { free_items(items); });
  bool any_locked = false;
  int deleted = 0;
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      any_locked = true;
      continue;
    }
    Pending pending;
    secret_item_delete(item, cancellable, on_ready, &pending);
    wait_for(&pending);
    GError* error = nullptr;
    gboolean ok = secret_item_delete_finish(item, pending.result, &error);
    pending_clear(&pending);
    if (!ok) {
      // Gone between the search and the delete: someone else removed it.
      if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        g_clear_error(&error);
        continue;
      }
      fault = classify(error);
      g_clear_error(&error);
      return fault;
    }
    ++deleted;
  }
  if (deleted > 0) {
    request->result = WE_KEY_STORE_OK;
    return Fault::kNone;
  }
  if (any_locked) return Fault::kLocked;
  fault = missing_item_fault(cancellable);
  if (fault == Fault::kNone) request->result = WE_KEY_STORE_NOT_FOUND;
  return fault;
}

// One try, bounded by the timer. *fresh tells whether the service was opened for it.
Fault attempt(Request* request, bool* fresh) {
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = g_timeout_source_new(kCallTimeoutMs);
  g_source_set_callback(timer, cancel_on_timer, cancellable, nullptr);
  g_source_attach(timer, g_context);
  we::scope_exit stop_timer([&] {
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
  });

  Fault fault = ensure_service(cancellable, fresh);
  if (fault != Fault::kNone) return fault;

  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  we::scope_exit release_attributes([&] { g_hash_table_unref(attributes); });
  g_hash_table_insert(attributes, const_cast<char*>(kAttributeService), const_cast<char*>(request->service));
  g_hash_table_insert(attributes, const_cast<char*>(kAttributeAccount), const_cast<char*>(request->account));

  switch (request->verb) {
    case Verb::kRead:
      return attempt_read(cancellable, attributes, request);
    case Verb::kWrite:
      return attempt_write(cancellable, attributes, request);
    case Verb::kDelete:
      return attempt_delete(cancellable, attributes, request);
  }
  return Fault::kFailed;
}

// Runs a request under the lock on the private context; retries once on a fresh
// service when a cached one turned out dead.
int32_t perform(Request* request) {
  g_mutex_lock(&g_lock);
  we::scope_exit unlock([] { g_mutex_unlock(&g_lock); });
  if (g_context == nullptr) g_context = g_main_context_new();
  g_main_context_push_thread_default(g_context);
  we::scope_exit pop([] { g_main_context_pop_thread_default(g_context); });

  for (int round = 0; round < 2; ++round) {
    request->result = WE_KEY_STORE_UNAVAILABLE;
    bool fresh = false;
    Fault fault = attempt(request, &fresh);
    if (fault == Fault::kNone) return request->result;
    if (fault == Fault::kUnavailable || fault == Fault::kTimedOut) {
      drop_service();
      if (fault == Fault::kUnavailable && !fresh) continue;
    }
    break;
  }
  return WE_KEY_STORE_UNAVAILABLE;
}

// ---- Table slots ----------------------------------------------------------------

int32_t read_item(const we_key_store* store, int32_t kind, const char* key_id, void* out) {
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  Request request = {Verb::kRead, kind, service, account, nullptr, 0, out, WE_KEY_STORE_UNAVAILABLE};
  return perform(&request);
}

int32_t platform_read_envelope(const we_key_store* store, const char* key_id, we_envelope_key* out) {
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  sodium_memzero(out, sizeof *out);
  if (key_id == nullptr) return WE_KEY_STORE_INVALID;
  return read_item(store, WE_KEY_KIND_ENVELOPE, key_id, out);
}

int32_t platform_read_signing(const we_key_store* store, const char* key_id, we_signing_key* out) {
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  sodium_memzero(out, sizeof *out);
  return read_item(store, WE_KEY_KIND_SIGNING, key_id != nullptr ? key_id : WE_KEY_STORE_FALLBACK_ID, out);
}

int32_t platform_read_bootstrap(const we_key_store* store, we_bootstrap_key* out) {
  if (out == nullptr) return WE_KEY_STORE_INVALID;
  sodium_memzero(out, sizeof *out);
  return read_item(store, WE_KEY_KIND_BOOTSTRAP, WE_KEY_STORE_BOOTSTRAP_ID, out);
}

int32_t platform_write(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
                       size_t length) {
  if (data == nullptr) return WE_KEY_STORE_INVALID;
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || length > static_cast<size_t>(G_MAXSSIZE) ||
      we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return WE_KEY_STORE_UNAVAILABLE;
  }
  Request request = {Verb::kWrite, kind, service, account, data, length, nullptr, WE_KEY_STORE_UNAVAILABLE};
  return perform(&request);
}

int32_t platform_delete(const we_key_store* store, int32_t kind, const char* key_id) {
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  Request request = {Verb::kDelete, kind, service, account, nullptr, 0, nullptr, WE_KEY_STORE_UNAVAILABLE};
  return perform(&request);
}

constexpr we_key_store kUserTable = {
    WE_KEY_STORE_SCOPE_USER, platform_read_envelope, platform_read_signing, platform_read_bootstrap,
    platform_write,          platform_delete,        nullptr,
};

constexpr we_key_store kTestTable = {
    WE_KEY_STORE_SCOPE_TEST, platform_read_envelope, platform_read_signing, platform_read_bootstrap,
    platform_write,          platform_delete,        nullptr,
};

}  // namespace

const we_key_store* we_key_store_platform() { return &kUserTable; }



const we_key_store* we_key_store_platform_scope(const char* scope) {
  if (scope != nullptr && strcmp(scope, WE_KEY_STORE_SCOPE_USER) == 0) return &kUserTable;
  return &kTestTable;
}
