/*
 * Controls the Secret Service over D-Bus with blocking calls, so that tests can change the keyring
 * from outside the store they examine. Locking, unlocking and asking for the state first resolve
 * the default alias to an object path and then use that path. Requests to the service object share
 * one helper that aborts the process when no reply comes, whereas the state and process queries
 * record a test failure and return false or 0. A separate helper runs shell commands, which lets
 * tests look at the keyring through another client.
 */
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Test access to the private keyring that with-keyring.sh starts: what the Secret Service
// offers any client (lock, unlock), plus the daemon's process for tests of a silent one.
namespace ostrane::testing {

// Owns one reference to the bus connection and is not copyable, as a copy would release that
// reference twice.
class Keyring {
  public:
    Keyring() {
        GError* error = nullptr;
        // GIO shares one session connection within the process; this call adds a reference, and
        // the destructor gives back just that one.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_ == nullptr) {
            ADD_FAILURE() << "no session bus: " << message(error);
        }
    }
    ~Keyring() {
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    std::string default_collection() {
        GVariant* reply = call("org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"), "(o)");
        const char* path = nullptr;
        // "&o" borrows the string from the reply, so it is copied into result before the reply is
        // released.
        g_variant_get(reply, "(&o)", &path);
        std::string result = path;
        g_variant_unref(reply);
        return result;
    }

    void lock() {
        const std::string collection = default_collection();
        const char* paths[] = {collection.c_str()};
        // The reply is dropped unread; locked() tells whether the lock took effect.
        g_variant_unref(call("org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)"));
    }

    // gnome-keyring's own way to unlock without a prompt; the secret travels in a plain
    // session of this connection.
    void unlock() {
        const char* password = std::getenv("OSTRANE_TEST_KEYRING_PASSWORD");
        // A failed ASSERT returns from this function only, which is why it returns void; the
        // calling test goes on.
        ASSERT_NE(password, nullptr) << "run under tests/support/with-keyring.sh";
        GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        GVariant* output = nullptr;
        const char* session = nullptr;
        // "v" hands out a new reference that needs its own unref, while "&o" points into opened,
        // which must therefore live until session has been used.
        g_variant_get(opened, "(v&o)", &output, &session);
        const std::string collection = default_collection();
        // Session, parameters, value and content type. A plain session has no parameters, hence
        // the empty array. The new variants are floating and taken over by the call, so they are
        // not released here.
        GVariant* secret =
            g_variant_new("(o@ay@ays)", session, bytes(""), bytes(password), "text/plain");
        g_variant_unref(call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", collection.c_str(), secret), "()"));
        g_variant_unref(output);
        g_variant_unref(opened);
    }

    bool locked() {
        const std::string collection = default_collection();
        GError* error = nullptr;
        // Addresses the collection's own path, so it cannot go through call(), which is fixed to
        // the service object.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << message(error);
            // After a failed query a TearDown that asks locked() skips the unlock.
            return false;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool result = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return result;
    }

    // Asks the bus itself which process owns the service name. Check for 0 before sending a
    // signal, since kill() with pid 0 reaches the caller's whole process group.
    pid_t daemon_pid() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << message(error);
            return 0;
        }
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

  private:
    // Takes ownership of the error and frees it, so call it once per error; null is allowed.
    static std::string message(GError* error) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) {
            g_error_free(error);
        }
        return text;
    }

    // Copies the text, so a temporary such as bytes("") is fine.
    static GVariant* bytes(const std::string& text) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
    }

    // The reply; a keyring that cannot answer these leaves nothing to test.
    GVariant* call(const char* interface, const char* method, GVariant* args, const char* type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, args,
            G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            std::fprintf(stderr, "%s: %s\n", method, message(error).c_str());
            // Aborting here means callers can use the reply without a null check; they own it and
            // must release it.
            std::abort();
        }
        return reply;
    }

    GDBusConnection* bus_ = nullptr;
};

// The standard output of a shell command.
inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        // fread returns 0 at the end of the output, which ends the loop; a short last block is
        // appended with its real length n.
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // Stays empty if the pipe could not be opened.
    return out;
}

}  // namespace ostrane::testing
