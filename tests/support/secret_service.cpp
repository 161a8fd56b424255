/*
 * Runs a private D-Bus session bus and keyring daemon through a shell script, and reads what the
 * Secret Service stores. PrivateSecretService first makes one temporary folder (make_dir). Every
 * action then passes through run(), which calls the script with quoted arguments and takes the bus
 * address and daemon PIDs from the KEY=VALUE lines it prints. stop() hands the script every PID
 * still known, clears that state and removes the folder. stored_items() stands apart: it opens its
 * own connection to a given bus address and asks the service directly.
 */
#include "support/secret_service.h"

#include "support/files.h"

#include <gio/gio.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace we::test {

namespace {

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}


}  // namespace

// The result's ok becomes true only when OpenSession, SearchItems and GetSecrets all answered;
// otherwise error holds the first failure.
StoredItems stored_items(const std::string& address, const std::string& service, const std::string& account) {
  StoredItems items;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    items.error = error != nullptr ? error->message : "connect";
    g_clear_error(&error);
    return items;
  }
  // Keeps only the first failure's message in items.error, or the method name when GLib gave none,
  // and clears error so the next call can reuse it.
  auto call = [&](const char* method, GVariant* args, const char* type) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", method,
        args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr && items.error.empty()) items.error = error != nullptr ? error->message : method;
    g_clear_error(&error);
    return reply;
  };

  // A plain session: secrets come back unencrypted, so the value bytes are the stored text itself.
  GVariant* opened = call("OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  // SearchItems answers two object-path lists, unlocked first and locked second; only the unlocked
  // list is passed to GetSecrets.
  GVariant* found = call("SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
  if (opened != nullptr && found != nullptr) {
    GVariant* session_variant = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &session_variant, &session);
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* locked = g_variant_get_child_value(found, 1);
    items.unlocked = static_cast<int>(g_variant_n_children(unlocked));
    items.locked = static_cast<int>(g_variant_n_children(locked));
    // The @ao format takes the unlocked list as a ready GVariant; the reply maps each item path to
    // (session, parameters, value, content type), so child 2 is the value.
    GVariant* secrets = call("GetSecrets", g_variant_new("(@aoo)", unlocked, session), "(a{o(oayays)})");
    if (secrets != nullptr) {
      GVariant* map = g_variant_get_child_value(secrets, 0);
      for (gsize i = 0; i < g_variant_n_children(map); ++i) {
        GVariant* entry = g_variant_get_child_value(map, i);
        GVariant* secret = g_variant_get_child_value(entry, 1);
        GVariant* value = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        // Element size 1 reads the ay as raw bytes; the string is built from pointer and length,
        // so embedded NUL bytes are kept.
        const void* bytes = g_variant_get_fixed_array(value, &length, 1);
        items.secrets.emplace_back(static_cast<const char*>(bytes), length);
        g_variant_unref(value);
        g_variant_unref(secret);
        g_variant_unref(entry);
      }
      g_variant_unref(map);
      g_variant_unref(secrets);
      items.ok = true;
    }
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(session_variant);
  }
  if (opened != nullptr) g_variant_unref(opened);
  if (found != nullptr) g_variant_unref(found);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return items;
}

std::string PrivateSecretService::script_path() { return we::test::script_path("secret-service.sh"); }

std::string PrivateSecretService::unreachable_address() {
  return "unix:path=/nonexistent/we-no-secret-service/bus.socket";
}

bool PrivateSecretService::make_dir() {
  if (!dir_.empty()) return true;
  // TMPDIR is used only when it is set, non-empty and shorter than 40 characters; otherwise /tmp.
  const char* tmp = getenv("TMPDIR");
  // Short: the bus socket path must fit a Unix socket address.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' && strlen(tmp) < 40 ? tmp : "/tmp") +
                        "/we-secret.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = buffer.data();
  return true;
}

bool PrivateSecretService::run(const std::vector<std::string>& args) {
  std::string command = quote(script_path());
  for (const auto& arg : args) command += " " + quote(arg);
  std::string err_path = dir_ + "/script.err";
  // Standard input comes from /dev/null and standard error goes into the folder, so only stdout
  // reaches the pipe and a failure's message can be read back.
  command += " </dev/null 2>" + quote(err_path);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error_ = "popen failed";
    return false;
  }
  char line[1024];
  // A line longer than 1023 bytes arrives in pieces; any piece without '=' is skipped.
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text.substr(0, eq);
    std::string value = text.substr(eq + 1);
    if (key == "DBUS_SESSION_BUS_ADDRESS") address_ = value;
    // atoi yields 0 for text that is not a number, and a bus PID of 0 leaves running() false.
    if (key == "WE_DBUS_PID") bus_pid_ = static_cast<pid_t>(atoi(value.c_str()));
    if (key == "WE_KEYRING_PID") keyring_pid_ = static_cast<pid_t>(atoi(value.c_str()));
  }
  int status = pclose(pipe);
  // Success needs a normal exit with status 0; a signal or nonzero code fails with the script's
  // standard error in error_.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "secret-service.sh " + (args.empty() ? std::string() : args[0]) + " failed: " + read_file(err_path);
    return false;
  }
  return true;
}

bool PrivateSecretService::start() {
  if (running()) return true;
  if (!make_dir()) return false;
  // PIDs printed before a failure are already stored, so stop() can end those daemons and remove
  // the folder.
  if (run({"start", dir_})) return true;
  stop();
  return false;
}

bool PrivateSecretService::start_bus_only() {
  if (running()) return true;
  if (!make_dir()) return false;
  if (run({"start-bus", dir_})) return true;
  stop();
  return false;
}

bool PrivateSecretService::lock() { return running() && run({"lock", dir_}); }

bool PrivateSecretService::delete_collection() { return running() && run({"delete-collection", dir_}); }

bool PrivateSecretService::stop_keyring() {
  if (keyring_pid_ <= 0) return true;
  kill(keyring_pid_, SIGCONT);  // a paused daemon must be able to act on TERM
  // Only the keyring PID is passed, so the bus keeps running; keyring_pid_ is cleared even when
  // the script fails.
  bool ok = run({"stop", std::to_string(keyring_pid_)});
  keyring_pid_ = 0;
  return ok;
}

bool PrivateSecretService::start_keyring() {
  if (!running()) return false;
  if (keyring_pid_ > 0) return true;
  return run({"start-keyring", dir_});
}

// A return of true only means the signal was sent.
bool PrivateSecretService::pause_keyring() { return keyring_pid_ > 0 && kill(keyring_pid_, SIGSTOP) == 0; }

bool PrivateSecretService::resume_keyring() { return keyring_pid_ > 0 && kill(keyring_pid_, SIGCONT) == 0; }

// The keyring is resumed first so it can act on TERM; the script runs only when some PID is known
// and the folder exists, and its result is ignored, so the state is cleared either way.
void PrivateSecretService::stop() {
  std::vector<std::string> args = {"stop"};
  if (keyring_pid_ > 0) {
    kill(keyring_pid_, SIGCONT);
    args.push_back(std::to_string(keyring_pid_));
  }
  if (bus_pid_ > 0) args.push_back(std::to_string(bus_pid_));
  if (args.size() > 1 && !dir_.empty()) (void)run(args);
  keyring_pid_ = 0;
  bus_pid_ = 0;
  address_.clear();
  if (!dir_.empty()) {
    std::error_code ignored;
    // Errors are ignored so a partly removed folder never stops the clean-up.
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::vector<std::string> PrivateSecretService::env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_};
}

void PrivateSecretService::use_in_this_process() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

}  // namespace we::test
