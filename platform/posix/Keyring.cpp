/*
 * Keeps one password per user in the desktop's Secret Service through libsecret's blocking calls.
 * Lookup, Store and Clear each start a Deadline, whose thread cancels the calls when time is up,
 * then connect by way of Open, and only then touch the keyring. Attributes builds the same keys
 * for storing, finding and deleting, so an item stored here can be found again. Problems come back
 * as an Unavailable reply with a reason, which the caller has to tell apart from NotFound.
 */
#include "platform/Keyring.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <libsecret/secret.h>

namespace platform {

namespace {

const SecretSchema* PasswordSchema() {
  // Made on first use and kept for the life of the process, so the pointer stays valid. The zeroed
  // attributes after the second one end the list.
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "org.sorvane.vpn.Password";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// Cancels whatever runs with cancellable once the time is up: a keyring that
// hangs must not hang the program's window with it.
class Deadline {
public:
  explicit Deadline(int timeoutMs) : m_cancellable(g_cancellable_new()) {
    // Started in the body, when the mutex, the condition and m_finished already exist, because the
    // thread uses them at once.
    m_watch = std::thread([this, timeoutMs] {
      std::unique_lock<std::mutex> lock(m_mutex);
      // False only when the time passed with m_finished still unset. The predicate also covers a
      // destructor that notified before this thread began to wait: it sees the flag and doesn't
      // sleep.
      if (!m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_finished; }))
        g_cancellable_cancel(m_cancellable);
    });
  }
  ~Deadline() {
    {
      // Set under the lock, or the change could fall between the thread's check and its sleep, and
      // the join would then last the whole timeout.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_one();
    // The thread may be cancelling at this moment, so it has to be gone before its cancellable is
    // released.
    m_watch.join();
    g_object_unref(m_cancellable);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* Get() const { return m_cancellable; }
  // Only the watch thread cancels here, so cancelled means out of time.
  bool Expired() const { return g_cancellable_is_cancelled(m_cancellable); }

private:
  GCancellable* m_cancellable;
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_watch;
};

// Owns a GObject reference.
template <typename T> class Ref {
public:
  // Takes over the caller's reference without adding one; null is allowed and releases nothing.
  explicit Ref(T* object = nullptr) : m_object(object) {}
  ~Ref() {
    if (m_object)
      g_object_unref(m_object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

private:
  T* m_object;
};

KeyringReply Unavailable(const std::string& reason) {
  KeyringReply reply;
  reply.status = KeyringStatus::Unavailable;
  reply.reason = reason;
  return reply;
}

// The reason of a failed call; a cancelled one ran out of time.
KeyringReply Failed(const char* what, GError* error, const Deadline& deadline) {
  // Takes ownership of error, which may be null. The deadline is asked first, because the message
  // of a cancelled call would not say that time ran out.
  std::string reason = what;
  if (deadline.Expired())
    reason += ": no answer in time";
  else if (error)
    reason += std::string(": ") + error->message;
  if (error)
    g_error_free(error);
  return Unavailable(reason);
}

std::string SessionBusAddress() {
  if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  // Where a desktop session runs the bus per user (systemd); never an
  // autolaunched bus of our own.
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // With XDG_RUNTIME_DIR set to /run/user/1000 this looks for /run/user/1000/bus and gives
    // unix:path=/run/user/1000/bus. Anything there but a socket counts as no bus.
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st;
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return "unix:path=" + socket;
  }
  return std::string();
}

class SecretServiceKeyring : public Keyring {
public:
  SecretServiceKeyring(const std::string& application, int timeoutMs)
      : m_application(application), m_timeoutMs(timeoutMs) {}

  KeyringReply Lookup(const std::string& user) override {
    // One limit for the whole lookup, connecting included, not one for each call.
    Deadline deadline(m_timeoutMs);
    Session session;
    if (KeyringReply problem = Open(session, deadline); problem.status != KeyringStatus::Ok)
      return problem;
    GHashTable* attributes = Attributes(&user);
    GError* error = nullptr;
    // Without the flag for all matches the list has one item at most. Without the unlock flag a
    // locked item comes back as it is, with no prompt to the user.
    GList* items = secret_service_search_sync(session.service, PasswordSchema(), attributes,
                                              SECRET_SEARCH_LOAD_SECRETS, deadline.Get(), &error);
    g_hash_table_unref(attributes);
    if (error)
      return Failed("searching the keyring", error, deadline);
    KeyringReply reply;
    reply.status = KeyringStatus::NotFound;
    if (items) {
      auto* item = static_cast<SecretItem*>(items->data);
      // A locked item, or a value that isn't plain text, leaves text null. The reply is then
      // Unavailable rather than NotFound, since an item does exist.
      SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
      const gchar* text = value ? secret_value_get_text(value) : nullptr;
      if (text) {
        reply.status = KeyringStatus::Ok;
        // Copied, because text points into value, which is released below.
        reply.secret = text;
      } else {
        reply = Unavailable("the keyring is locked");
      }
      if (value)
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return reply;
  }

  KeyringReply Store(const std::string& user, const std::string& secret) override {
    Deadline deadline(m_timeoutMs);
    Session session;
    if (KeyringReply problem = Open(session, deadline); problem.status != KeyringStatus::Ok)
      return problem;
    GError* error = nullptr;
    // The keyring the desktop stores passwords in. Making one, or unlocking
    // it, would prompt the user: then the settings file keeps the password.
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        session.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.Get(), &error));
    if (error)
      return Failed("finding the default keyring", error, deadline);
    if (!collection)
      return Unavailable("no default keyring is set up");
    if (secret_collection_get_locked(collection.get()))
      return Unavailable("the keyring is locked");
    GHashTable* attributes = Attributes(&user);
    // The length -1 has libsecret measure the text up to its null. The plain text type is what
    // lets Lookup get it back as text.
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    const std::string label = m_application + " password for " + user;
    // Replacing overwrites the item with the same attributes, so storing a new password for a user
    // leaves no second item beside the old one.
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), PasswordSchema(), attributes, label.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, deadline.Get(), &error));
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (error || !item)
      return Failed("storing in the keyring", error, deadline);
    KeyringReply reply;
    reply.status = KeyringStatus::Ok;
    return reply;
  }

  KeyringReply Clear() override {
    Deadline deadline(m_timeoutMs);
    Session session;
    if (KeyringReply problem = Open(session, deadline); problem.status != KeyringStatus::Ok)
      return problem;
    // With no user among the attributes, the items of every user of this application match.
    GHashTable* attributes = Attributes(nullptr);
    GError* error = nullptr;
    // False without an error: there was nothing to delete.
    secret_service_clear_sync(session.service, PasswordSchema(), attributes, deadline.Get(), &error);
    g_hash_table_unref(attributes);
    if (error)
      return Failed("deleting from the keyring", error, deadline);
    KeyringReply reply;
    reply.status = KeyringStatus::Ok;
    return reply;
  }

private:
  // Releases the service on every way out of the calling method, also when Open failed and left it
  // null.
  struct Session {
    SecretService* service = nullptr;
    ~Session() {
      if (service)
        g_object_unref(service);
    }
  };

  KeyringReply Open(Session& session, const Deadline& deadline) {
    // Never a bus of our own: without one the desktop runs, there is none.
    if (SessionBusAddress().empty())
      return Unavailable("no session bus");
    GError* error = nullptr;
    // GLib hands out one shared connection to the session bus, with exit-on-close turned on; the
    // reference taken here is dropped again below.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.Get(), &error);
    if (!bus)
      return Failed("connecting to the session bus", error, deadline);
    // The bus going away (the session ending) is not ours to end the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    // Asks for the session that carries secrets right away, so a service that can't provide one
    // fails here and not in the middle of a lookup or store.
    session.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                               deadline.Get(), &error);
    if (!session.service)
      return Failed("reaching the Secret Service", error, deadline);
    KeyringReply ok;
    ok.status = KeyringStatus::Ok;
    return ok;
  }

  // The attributes of the application's items; of one user's when user is
  // given.
  GHashTable* Attributes(const std::string* user) const {
    // The table frees its keys and values with g_free, so both must be g_strdup copies; a literal
    // put in directly would be freed too.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("application"), g_strdup(m_application.c_str()));
    if (user)
      g_hash_table_insert(attributes, g_strdup("user"), g_strdup(user->c_str()));
    return attributes;
  }

  std::string m_application;
  int m_timeoutMs;
};

} // namespace

// Doesn't contact the bus yet: a missing keyring shows only in the reply to the first call.
std::unique_ptr<Keyring> MakeSecretServiceKeyring(const std::string& application, int timeoutMs) {
  return std::make_unique<SecretServiceKeyring>(application, timeoutMs);
}

} // namespace platform
