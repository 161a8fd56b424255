// The platform key store on Linux: the freedesktop Secret Service through libsecret.
//
// The bridge runs headless, so the store must never show a prompt and never ask for
// unlocking: a locked collection is reported as unavailable (3), not waited for. The
// service is opened through a SecretService subclass whose prompt functions fail at
// once, on the session bus with exit-on-close turned off (by default losing the bus
// would end the process). Every operation runs on a private main context with a
// cancellable that a timer cancels after kCallTimeoutMs, so a hung daemon costs at
// most that long; cancelling is safe because no prompt is ever open. Operations from
// several threads take turns on one lock.
//
// Outcomes:
//   item found unlocked              -> the record's result (0, 2, 3, 4 or 5)
//   only locked items match          -> 3
//   nothing matches                  -> 1 when the default collection exists and is
//                                       unlocked; 3 when it is missing or locked
//   service missing, bus gone, hung  -> 3 (a cached service is dropped and the
//                                       operation retried once: the daemon may have
//                                       restarted under us)
//   any other error                  -> 3
//
// Copies of record text: the value libsecret hands us (a SecretValue in the memory
// libsecret keeps for secrets) is parsed in place and overwritten with zeros before
// it is released; so is the value we hand libsecret to write. Copies we cannot reach: libsecret's transport
// buffers (the secret travels encrypted when the service agrees to an encrypted session, as gnome-keyring
// does; in a plain session GLib's D-Bus message buffers hold the text and are freed without wiping), and the
// daemon's own memory and keyring file.
#include <gio/gio.h>
// The D-Bus-path calls address items by path: one round trip per step, no proxy
// objects per item. They have been unchanged since libsecret 0.15.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>

#include "keys/key_store.h"
#include "platform/scope.h"
#include "platform/thread.h"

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
constexpr char kSchemaAttribute[] = "xdg:schema";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kLockedProperty[] = "Locked";
constexpr char kItemLabelProperty[] = "org.freedesktop.Secret.Item.Label";
constexpr char kItemAttributesProperty[] = "org.freedesktop.Secret.Item.Attributes";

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

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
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

// A process-wide lock that exists before any caller: statically initialised, so it
// needs no init step that could fail. (A pthread mutex, which thread checkers see.)
we_mutex g_lock = {PTHREAD_MUTEX_INITIALIZER};
GMainContext* g_context = nullptr;        // private; only iterated under g_lock
GDBusConnection* g_connection = nullptr;  // the session bus, with exit-on-close turned off
SecretService* g_service = nullptr;       // opened on g_connection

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

// Finishes a call made with on_ready: the finish function's result, with any error
// turned into a fault.
template <typename T, typename Finish>
T finish(Pending* pending, Finish&& finish_call, Fault* fault) {
  wait_for(pending);
  GError* error = nullptr;
  T value = finish_call(pending->result, &error);
  pending_clear(pending);
  *fault = error != nullptr ? classify(error) : Fault::kNone;
  g_clear_error(&error);
  return value;
}

// Path of the default collection; null with kFailed when there is none (creating
// one would prompt), so the store is unavailable.
gchar* default_collection(GCancellable* cancellable, Fault* fault) {
  Pending pending;
  secret_service_read_alias_dbus_path(g_service, kDefaultAlias, cancellable, on_ready, &pending);
  gchar* path = finish<gchar*>(
      &pending,
      [](GAsyncResult* result, GError** error) {
        return secret_service_read_alias_dbus_path_finish(g_service, result, error);
      },
      fault);
  if (*fault == Fault::kNone && (path == nullptr || strcmp(path, "/") == 0)) {
    g_free(path);
    path = nullptr;
    *fault = Fault::kFailed;
  }
  return path;
}

// Whether the collection at this path is locked, asked of the service directly.
Fault collection_locked(GCancellable* cancellable, const gchar* path, bool* locked) {
  Pending pending;
  g_dbus_connection_call(g_connection, g_dbus_proxy_get_name(G_DBUS_PROXY(g_service)), path,
                         kPropertiesInterface, "Get",
                         g_variant_new("(ss)", kCollectionInterface, kLockedProperty), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, on_ready, &pending);
  Fault fault = Fault::kNone;
  GVariant* reply = finish<GVariant*>(
      &pending,
      [](GAsyncResult* result, GError** error) {
        return g_dbus_connection_call_finish(g_connection, result, error);
      },
      &fault);
  if (fault != Fault::kNone) return fault;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) {
    g_variant_unref(boxed);
    return Fault::kFailed;
  }
  *locked = g_variant_get_boolean(boxed);
  g_variant_unref(boxed);
  return Fault::kNone;
}

// Nothing matched: "no such item" only when the default collection is there and unlocked.
Fault missing_item_fault(GCancellable* cancellable) {
  Fault fault = Fault::kNone;
  gchar* path = default_collection(cancellable, &fault);
  if (fault != Fault::kNone) return fault;
  bool locked = true;
  fault = collection_locked(cancellable, path, &locked);
  g_free(path);
  if (fault != Fault::kNone) return fault;
  return locked ? Fault::kLocked : Fault::kNone;
}

// Paths of the matching items, unlocked and locked (either may be null when empty).
struct Matches {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  ~Matches() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
  bool any_unlocked() const { return unlocked != nullptr && unlocked[0] != nullptr; }
  bool any_locked() const { return locked != nullptr && locked[0] != nullptr; }
};

Fault search(GCancellable* cancellable, GHashTable* attributes, Matches* matches) {
  Pending pending;
  secret_service_search_for_dbus_paths(g_service, &kSchema, attributes, cancellable, on_ready, &pending);
  Fault fault = Fault::kNone;
  finish<gboolean>(
      &pending,
      [matches](GAsyncResult* result, GError** error) {
        return secret_service_search_for_dbus_paths_finish(g_service, result, &matches->unlocked,
                                                           &matches->locked, error);
      },
      &fault);
  return fault;
}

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
  we_key_store_result result;  // set when the attempt reached the service's answer
};

// Overwrites a value's bytes (libsecret's own buffer, which nobody else reads) and
// releases it.
void wipe_value(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (bytes != nullptr && length > 0) sodium_memzero(const_cast<gchar*>(bytes), length);
  secret_value_unref(value);
}

// Nothing unlocked matched: locked matches make the store locked; otherwise "no such
// item" when the default collection is there and unlocked.
Fault no_usable_item(GCancellable* cancellable, const Matches& matches, Request* request) {
  if (matches.any_locked()) return Fault::kLocked;
  const Fault fault = missing_item_fault(cancellable);
  if (fault == Fault::kNone) request->result = WE_KEY_STORE_NOT_FOUND;
  return fault;
}

// The secret of one item, fetched with the service's GetSecrets call on our session and
// decoded by libsecret (decrypted into its secret memory). Not the per-item getter: in
// libsecret 0.20.5 it never releases the D-Bus reply, 1.5-2 kB lost per read. The reply
// is released here on every path. Null with kNone when the item is not in the answer (the
// service leaves out an item locked since the search).
SecretValue* fetch_secret(GCancellable* cancellable, const gchar* item, Fault* fault) {
  const gchar* session = secret_service_get_session_dbus_path(g_service);
  if (session == nullptr) {
    // No session to decode with: a fresh service opens one.
    *fault = Fault::kUnavailable;
    return nullptr;
  }
  const gchar* items[] = {item, nullptr};
  Pending pending;
  g_dbus_proxy_call(G_DBUS_PROXY(g_service), "GetSecrets", g_variant_new("(^aoo)", items, session),
                    G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, on_ready, &pending);
  GVariant* reply = finish<GVariant*>(
      &pending,
      [](GAsyncResult* result, GError** error) {
        return g_dbus_proxy_call_finish(G_DBUS_PROXY(g_service), result, error);
      },
      fault);
  if (*fault != Fault::kNone) return nullptr;
  we::scope_exit release_reply([&] { g_variant_unref(reply); });
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{o(oayays)})"))) {
    *fault = Fault::kFailed;
    return nullptr;
  }
  GVariant* secrets = g_variant_get_child_value(reply, 0);
  we::scope_exit release_secrets([&] { g_variant_unref(secrets); });
  GVariant* secret = g_variant_lookup_value(secrets, item, G_VARIANT_TYPE("(oayays)"));
  if (secret == nullptr) return nullptr;
  SecretValue* value = secret_service_decode_dbus_secret(g_service, secret);
  g_variant_unref(secret);
  if (value == nullptr) *fault = Fault::kFailed;
  return value;
}

// Reads: the first unlocked match, parsed from libsecret's buffer and wiped there.
Fault attempt_read(GCancellable* cancellable, GHashTable* attributes, Request* request) {
  Matches matches;
  Fault fault = search(cancellable, attributes, &matches);
  if (fault != Fault::kNone) return fault;
  if (matches.any_unlocked()) {
    SecretValue* value = fetch_secret(cancellable, matches.unlocked[0], &fault);
    if (fault != Fault::kNone) {
      if (value != nullptr) wipe_value(value);
      return fault;
    }
    // Locked between the search and the read.
    if (value == nullptr) return Fault::kLocked;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    request->result = we_key_store_load(request->kind, bytes != nullptr ? bytes : "", length, request->out);
    wipe_value(value);
    return Fault::kNone;
  }
  return no_usable_item(cancellable, matches, request);
}

// Writes: into the default collection, replacing an item with the same attributes.
// A locked collection refuses (the service answers "is locked" or asks for a prompt,
// which is refused); a missing one is not created, as that would prompt.
Fault attempt_write(GCancellable* cancellable, Request* request) {
  Fault fault = Fault::kNone;
  gchar* collection = default_collection(cancellable, &fault);
  if (fault != Fault::kNone) return fault;
  we::scope_exit release_collection([&] { g_free(collection); });

  char label[2 * WE_KEY_STORE_NAME_SIZE];
  g_snprintf(label, sizeof label, "%s %s", request->service, request->account);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", kAttributeService, request->service);
  g_variant_builder_add(&attributes, "{ss}", kAttributeAccount, request->account);
  // Items are found by schema name as well as by the two names.
  g_variant_builder_add(&attributes, "{ss}", kSchemaAttribute, kSchema.name);
  GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref));
  we::scope_exit release_properties([&] { g_hash_table_unref(properties); });
  g_hash_table_insert(properties, const_cast<char*>(kItemLabelProperty),
                      g_variant_ref_sink(g_variant_new_string(label)));
  g_hash_table_insert(properties, const_cast<char*>(kItemAttributesProperty),
                      g_variant_ref_sink(g_variant_builder_end(&attributes)));

  SecretValue* value = secret_value_new(static_cast<const gchar*>(request->data),
                                        static_cast<gssize>(request->length), kContentType);
  we::scope_exit release_value([&] { wipe_value(value); });
  Pending pending;
  secret_service_create_item_dbus_path(g_service, collection, properties, value, SECRET_ITEM_CREATE_REPLACE,
                                       cancellable, on_ready, &pending);
  gchar* item = finish<gchar*>(
      &pending,
      [](GAsyncResult* result, GError** error) {
        return secret_service_create_item_dbus_path_finish(g_service, result, error);
      },
      &fault);
  const bool created = item != nullptr;
  g_free(item);
  if (fault != Fault::kNone) return fault;
  if (!created) return Fault::kFailed;
  request->result = WE_KEY_STORE_OK;
  return Fault::kNone;
}

// Deletes: every unlocked match.
Fault attempt_delete(GCancellable* cancellable, GHashTable* attributes, Request* request) {
  Matches matches;
  Fault fault = search(cancellable, attributes, &matches);
  if (fault != Fault::kNone) return fault;
  int deleted = 0;
  for (gchar** path = matches.unlocked; path != nullptr && *path != nullptr; ++path) {
    Pending pending;
    secret_service_delete_item_dbus_path(g_service, *path, cancellable, on_ready, &pending);
    wait_for(&pending);
    GError* error = nullptr;
    gboolean ok = secret_service_delete_item_dbus_path_finish(g_service, pending.result, &error);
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
  return no_usable_item(cancellable, matches, request);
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
      return attempt_write(cancellable, request);
    case Verb::kDelete:
      return attempt_delete(cancellable, attributes, request);
  }
  return Fault::kFailed;
}

// Runs a request under the lock on the private context; retries once on a fresh
// service when a cached one turned out dead.
we_key_store_result perform(Request* request) {
  we::lock_guard hold(&g_lock);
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

}  // namespace

// ---- The platform operations (key_store.cpp makes the tables) ----

we_key_store_result we_key_store_platform_read(const we_key_store* store, int32_t kind, const char* key_id, void* out) {
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  Request request = {Verb::kRead, kind, service, account, nullptr, 0, out, WE_KEY_STORE_UNAVAILABLE};
  return perform(&request);
}

we_key_store_result we_key_store_platform_write(const we_key_store* store, int32_t kind, const char* key_id, const void* data,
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

we_key_store_result we_key_store_platform_delete(const we_key_store* store, int32_t kind, const char* key_id) {
  char service[WE_KEY_STORE_NAME_SIZE];
  char account[WE_KEY_STORE_NAME_SIZE];
  if (key_id == nullptr || we_key_store_service(service, sizeof service, kind) != 0 ||
      we_key_store_account(account, sizeof account, we_key_store_effective_scope(store), key_id) != 0) {
    return WE_KEY_STORE_INVALID;
  }
  Request request = {Verb::kDelete, kind, service, account, nullptr, 0, nullptr, WE_KEY_STORE_UNAVAILABLE};
  return perform(&request);
}
