#include "gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "content_policy.hpp"
#include "delivery_pacing.hpp"
#include "logging.hpp"

namespace ostrane::gui {
namespace {

constexpr const char* kApplicationId = "com.vorlanth.ostrane";
constexpr const char* kScheme = "ostrane";
constexpr const char* kStartUri = "ostrane://app/index.html";
constexpr std::string_view kMainLabel = "main";
constexpr int kWidth = 760;
constexpr int kHeight = 450;
constexpr int kMinWidth = 500;
constexpr int kMinHeight = 300;

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane_gui::shell");
    return *logger;
}

bool is_own_page(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kScheme) + ":");
}

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        return spdlog::level::err;
    }
    if ((flags & G_LOG_LEVEL_WARNING) != 0) {
        return spdlog::level::warn;
    }
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        return spdlog::level::info;
    }
    return spdlog::level::debug;
}

GLogWriterOutput forward_glib_message(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                      gpointer) {
    std::string_view message;
    std::string_view domain;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        if ((key != "MESSAGE" && key != "GLIB_DOMAIN") || fields[i].value == nullptr) {
            continue;
        }
        const auto* value = static_cast<const char*>(fields[i].value);
        std::string_view text =
            fields[i].length < 0 ? std::string_view(value)
                                 : std::string_view(value, static_cast<size_t>(fields[i].length));
        (key == "MESSAGE" ? message : domain) = text;
    }
    logging::get(domain.empty() ? "gtk" : domain)->log(level_of(flags), "{}", message);
    return G_LOG_WRITER_HANDLED;
}

std::string describe_display() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string text = display != nullptr ? "DISPLAY=" + std::string(display) : "DISPLAY not set";
    text += wayland != nullptr ? ", WAYLAND_DISPLAY=" + std::string(wayland)
                               : ", WAYLAND_DISPLAY not set";
    return text;
}

void prepare_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Compositing buys nothing for this page and costs CPU on software rendering.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        // The program name becomes the Wayland app id and, with the program class, the X11
        // WM_CLASS, which desktops match against the desktop entry of the same name.
        g_set_prgname(kApplicationId);
        g_set_application_name("Ostrane");
    });
}

// Serves the embedded page under ostrane://; owned by the web context.
struct PageServer {
    EmbeddedFiles files;
    std::map<std::string, std::string, std::less<>> policies;  // per HTML document

    explicit PageServer(EmbeddedFiles page) : files(page) {
        for (const auto& file : files) {
            if (file.mime_type == "text/html") {
                policies.emplace(file.path, content_security_policy(file.text()));
            }
        }
    }

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        const auto* server = static_cast<const PageServer*>(data);
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        std::string_view path = raw_path != nullptr ? raw_path : "";
        while (path.starts_with('/')) {
            path.remove_prefix(1);
        }
        if (path.empty()) {
            path = "index.html";
        }
        const EmbeddedFile* file = find_file(server->files, path);
        if (file == nullptr) {
            log().warn("No page file {}", path);
        }
        std::span<const unsigned char> bytes =
            file != nullptr ? file->bytes : std::span<const unsigned char>{};
        GInputStream* stream = g_memory_input_stream_new_from_data(
            bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        if (file == nullptr) {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
        } else {
            webkit_uri_scheme_response_set_status(response, 200, "OK");
            std::string mime_type(file->mime_type);
            webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
            if (auto policy = server->policies.find(path); policy != server->policies.end()) {
                soup_message_headers_append(headers, "Content-Security-Policy",
                                            policy->second.c_str());
            }
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static void destroy(gpointer data) { delete static_cast<PageServer*>(data); }
};

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
  public:
    GtkShell(const WindowOptions& options, CommandDispatch dispatch)
        : automation_(options.automation),
          page_(options.page),
          dispatch_(std::move(dispatch)),
          gtk_thread_(std::this_thread::get_id()) {}

    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void emit(std::string_view event, const Json& payload) override {
        post_script(event_script(event, payload), DeliveryPacing::waiting_for(event));
    }

    void set_refresh(unsigned per_second) override {
        post([this, per_second] {
            if (!pacing_.set_refresh(per_second)) {
                log().debug("Page refresh of {} a second ignored", per_second);
            }
        });
    }

    void set_title(std::string_view label, std::string_view title, ShellDone done) override {
        with_window(
            label,
            [text = std::string(title)](GtkWindow* window) {
                gtk_window_set_title(window, text.c_str());
            },
            std::move(done));
    }

    void set_keep_above(std::string_view label, bool above, ShellDone done) override {
        with_window(
            label, [above](GtkWindow* window) { gtk_window_set_keep_above(window, above); },
            std::move(done));
    }

    void close_window(std::string_view label, ShellDone done) override {
        with_window(
            label, [](GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); },
            std::move(done));
    }

    // The page keeps its display preferences in local storage, which must outlive the
    // process; nothing else the page stores matters. Without a home folder the context is
    // ephemeral and the preferences last one run.
    static WebKitWebContext* make_context() {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return webkit_web_context_new_ephemeral();
        }
        const char* data_home = std::getenv("XDG_DATA_HOME");
        const char* cache_home = std::getenv("XDG_CACHE_HOME");
        std::filesystem::path data = data_home != nullptr && *data_home == '/'
                                         ? std::filesystem::path(data_home)
                                         : std::filesystem::path(home) / ".local" / "share";
        std::filesystem::path cache = cache_home != nullptr && *cache_home == '/'
                                          ? std::filesystem::path(cache_home)
                                          : std::filesystem::path(home) / ".cache";
        std::string data_dir = (data / "vorlanth" / "ostrane-gui").string();
        std::string cache_dir = (cache / "vorlanth" / "ostrane-gui").string();
        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        return context;
    }

    // Builds the web context, the view and the window; GTK thread.
    void open() {
        context_ = make_context();
        webkit_web_context_register_uri_scheme(context_, kScheme, &PageServer::serve,
                                               new PageServer(page_), &PageServer::destroy);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (automation_) {
            log().warn("Automation is enabled: a WebDriver client can control the window");
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started),
                             this);
        }

        content_ = webkit_user_content_manager_new();
        const char* own_pages[] = {"ostrane://*/*", nullptr};
        std::string bridge(bridge_user_script());
        WebKitUserScript* script =
            webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        std::string signal = "script-message-received::" + std::string(kMessageHandlerName);
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(
            content_, std::string(kMessageHandlerName).c_str());

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, automation_);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content_, "settings", settings,
                                             "is-controlled-by-automation",
                                             static_cast<gboolean>(automation_), nullptr));
        g_object_unref(settings);
        gtk_widget_set_size_request(GTK_WIDGET(view_), kMinWidth, kMinHeight);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        // A WebDriver session ends by closing its browsing context.
        g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, "Ostrane");
        gtk_window_set_default_size(window, kWidth, kHeight);
        gtk_window_set_resizable(window, TRUE);
        gtk_window_set_decorated(window, TRUE);
        gtk_window_set_keep_above(window, FALSE);
        set_icons(window);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
    }

    void show() {
        if (window_ == nullptr) {
            return;
        }
        webkit_web_view_load_uri(view_, kStartUri);
        gtk_widget_show_all(window_);
    }

    void run_loop() {
        if (window_ != nullptr) {
            gtk_main();
        }
    }

    // After the loop: no more window. Operations still waiting are answered with their error,
    // later ones fail at once; GTK thread.
    void finish() {
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        }
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            tasks.swap(tasks_);
            if (flush_source_ != 0) {
                g_source_remove(flush_source_);
                flush_source_ = 0;
            }
        }
        for (auto& task : tasks) {
            task();
        }
        cancel_delivery();
        pending_.clear();
        if (content_ != nullptr) {
            g_signal_handlers_disconnect_by_data(content_, this);
            g_object_unref(content_);
            content_ = nullptr;
        }
        if (context_ != nullptr) {
            g_signal_handlers_disconnect_by_data(context_, this);
            g_object_unref(context_);
            context_ = nullptr;
        }
    }

  private:
    // Runs the operation on the GTK thread (at once when called there) and answers `done`
    // from there; the caller never waits.
    void with_window(std::string_view label, std::function<void(GtkWindow*)> operation,
                     ShellDone done) {
        auto answer = std::make_shared<ShellDone>(std::move(done));
        auto attempt = [this, name = std::string(label), operation = std::move(operation), answer] {
            ShellError error;
            if (name != kMainLabel || window_ == nullptr) {
                error = "window not found: " + name;
            } else {
                operation(GTK_WINDOW(window_));
            }
            if (*answer) {
                (*answer)(std::move(error));
            }
        };
        if (std::this_thread::get_id() == gtk_thread_) {
            attempt();
            return;
        }
        if (!post(std::move(attempt)) && *answer) {
            (*answer)("window not found: " + std::string(label));
        }
    }

    void post_script(std::string script, DeliveryPacing::Waiting waiting) {
        post([this, script = std::move(script), waiting] {
            pending_.push_back({std::move(script), std::nullopt, waiting});
        });
    }

    // A reply settles a promise of the document that made the call. Call ids start again at 1
    // in every document, so an answer that outlived its document would settle an unrelated
    // call of the next one: it is dropped instead.
    void post_reply(std::uint64_t load, std::string script) {
        post([this, load, script = std::move(script)] {
            if (load == load_) {
                pending_.push_back({std::move(script), load, DeliveryPacing::Waiting::reply});
            }
        });
    }

    // Queues work for the GTK thread, in order; false once the window is gone for good.
    bool post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        if (flush_source_ == 0) {
            // An idle source, not g_main_context_invoke: that would run the work on the
            // calling thread while the loop is not running yet. Idle priority lets a burst of
            // events wait behind redrawing and input instead of starving them.
            flush_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkShell::on_flush,
                                            new std::weak_ptr<GtkShell>(weak_from_this()),
                                            &GtkShell::release_weak);
        }
        return true;
    }

    static gboolean on_flush(gpointer data) {
        if (auto self = static_cast<std::weak_ptr<GtkShell>*>(data)->lock()) {
            self->flush();
        }
        return G_SOURCE_REMOVE;
    }

    static void release_weak(gpointer data) { delete static_cast<std::weak_ptr<GtkShell>*>(data); }

    void flush() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
            flush_source_ = 0;
        }
        for (auto& task : tasks) {
            task();
        }
        deliver();
    }

    // What queued up goes to the page in one evaluation, when the pacing lets it (see
    // delivery_pacing.hpp). While a page loads, everything waits for its scripts to have run: an
    // evaluation before then would land in the document being replaced, or in one whose
    // listeners do not exist yet, and be lost without a trace.
    void deliver() {
        if (pending_.empty() || !page_ready_) {
            return;
        }
        auto waiting = DeliveryPacing::Waiting::prints;
        for (const auto& item : pending_) {
            waiting = std::max(waiting, item.waiting);
        }
        const gint64 now = g_get_monotonic_time();
        const auto planned =
            delivery_source_ != 0 ? std::optional<gint64>(delivery_due_us_) : std::nullopt;
        const auto decision = pacing_.decide(now, waiting, planned);
        using Next = DeliveryPacing::Decision::Next;
        if (decision.next == Next::keep) {
            return;
        }
        if (decision.next == Next::plan) {
            cancel_delivery();
            const auto wait_ms = static_cast<guint>((decision.at_us - now + 999) / 1000);
            delivery_due_us_ = decision.at_us;
            delivery_source_ = g_timeout_add_full(
                G_PRIORITY_DEFAULT, wait_ms, &GtkShell::on_delivery_due,
                new std::weak_ptr<GtkShell>(weak_from_this()), &GtkShell::release_weak);
            return;
        }
        cancel_delivery();
        pacing_.delivered(now);
        std::string script;
        for (auto& item : pending_) {
            script += item.script;
        }
        pending_.clear();
        if (view_ == nullptr) {
            return;
        }
        // Its value is plain (undefined), which evaluate_javascript can return.
        webkit_web_view_evaluate_javascript(view_, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, &GtkShell::on_evaluated, nullptr);
    }

    void cancel_delivery() {
        if (delivery_source_ != 0) {
            g_source_remove(delivery_source_);
            delivery_source_ = 0;
        }
    }

    static gboolean on_delivery_due(gpointer data) {
        if (auto self = static_cast<std::weak_ptr<GtkShell>*>(data)->lock()) {
            self->delivery_source_ = 0;
            self->deliver();
        }
        return G_SOURCE_REMOVE;
    }

    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
            g_object_unref(value);
        }
        if (error != nullptr) {
            log().debug("Page delivery failed: {}", error->message);
            g_error_free(error);
        }
    }

    void receive(JSCValue* value) {
        if (view_ == nullptr || !is_own_page(webkit_web_view_get_uri(view_))) {
            log().warn("Ignored a command from a page outside the application");
            return;
        }
        std::optional<PageCall> call;
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            call = parse_page_call(text != nullptr ? text : "");
            g_free(text);
        }
        if (!call) {
            log().warn("Ignored a malformed page message");
            return;
        }
        CommandReply reply = [weak = weak_from_this(), load = load_,
                              id = call->id](CommandResult result) {
            if (auto self = weak.lock()) {
                self->post_reply(load, reply_script(id, result));
            }
        };
        try {
            dispatch_(call->command, std::move(call->args), reply);
        } catch (const std::exception& error) {
            log().error("Command {} failed: {}", call->command, error.what());
            reply(std::string(error.what()));
        }
    }

    void set_icons(GtkWindow* window) {
        GList* icons = nullptr;
        for (const auto& file : app_icon_files()) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            GError* error = nullptr;
            if (gdk_pixbuf_loader_write(loader, file.bytes.data(), file.bytes.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error)) {
                icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
            } else {
                gdk_pixbuf_loader_close(loader, nullptr);
                log().warn("Window icon {} unreadable: {}", file.path,
                           error != nullptr ? error->message : "unknown error");
            }
            if (error != nullptr) {
                g_error_free(error);
            }
            g_object_unref(loader);
        }
        gtk_window_set_icon_list(window, icons);
        g_list_free_full(icons, g_object_unref);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        static_cast<GtkShell*>(data)->receive(webkit_javascript_result_get_js_value(result));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        // A link or a file dropped on the view would otherwise replace the page with one
        // that can reach the command bridge.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (!is_own_page(
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            log().warn("Blocked a navigation away from the application page");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer data) {
        return static_cast<GtkShell*>(data)->automation_ ? FALSE : TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) {
            self->page_ready_ = false;
            // From here on calls come from the new document; answers still waiting belong to
            // the old one's calls. Events wait for the new document's listeners.
            ++self->load_;
            std::erase_if(self->pending_,
                          [](const Pending& item) { return item.load.has_value(); });
        } else if (event == WEBKIT_LOAD_FINISHED) {
            // Also after a failed load, which ends here too: what waited goes to whatever
            // document there is rather than piling up.
            self->page_ready_ = true;
            self->deliver();
        }
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                               : "was terminated";
        log().error("The page's web process {}", why);
        // No load will finish now; deliveries fail from here on instead of piling up.
        auto* self = static_cast<GtkShell*>(data);
        self->page_ready_ = true;
        self->deliver();
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                   gpointer) {
        log().warn("The page failed to load: {}", error != nullptr ? error->message : "unknown");
        return FALSE;
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (self->window_ != nullptr) {
            gtk_widget_destroy(self->window_);
        }
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->window_ = nullptr;
        self->view_ = nullptr;
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Ostrane");
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
    }

    // The session drives our one view rather than a browser window of its own.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<GtkShell*>(data)->view_;
    }

    const bool automation_;
    const EmbeddedFiles page_;
    const CommandDispatch dispatch_;
    const std::thread::id gtk_thread_;

    // GTK thread only.
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Scripts waiting for the next delivery, in the order they came; a reply carries the load
    // of the document whose call it answers.
    struct Pending {
        std::string script;
        std::optional<std::uint64_t> load;
        DeliveryPacing::Waiting waiting;
    };
    std::vector<Pending> pending_;
    // Counts the documents committed in the view; a call is answered only into its own.
    std::uint64_t load_ = 0;
    DeliveryPacing pacing_;
    // The page's scripts have run: from the end of a load until the next one commits. The
    // first load has not even started when the first events come.
    bool page_ready_ = false;
    guint delivery_source_ = 0;   // a delivery waiting for its time
    gint64 delivery_due_us_ = 0;  // and that time

    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    guint flush_source_ = 0;
    bool closed_ = false;
};

}  // namespace

void forward_glib_logging() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(forward_glib_message, nullptr, nullptr); });
}

int run_window(const WindowOptions& options, CommandDispatch dispatch, SetupHook setup_hook) {
    forward_glib_logging();
    prepare_process();
    if (!gtk_init_check(nullptr, nullptr)) {
        log().critical("Cannot open a display ({}): the window cannot be shown",
                       describe_display());
        return 1;
    }
    // After initialisation, which derives a capitalised class from the program name.
    gdk_set_program_class(kApplicationId);
    auto shell = std::make_shared<GtkShell>(options, std::move(dispatch));
    struct Finish {
        GtkShell& shell;
        ~Finish() { shell.finish(); }
    } finish{*shell};
    shell->open();
    if (setup_hook) {
        setup_hook(shell);
    }
    shell->show();
    shell->run_loop();
    return 0;
}

}  // namespace ostrane::gui

#if defined(__SANITIZE_ADDRESS__)
// GTK, WebKit, fontconfig, GLib and the accessibility bridge GTK starts over D-Bus keep
// process-wide state that they never free; without this every program that opened the window
// would end in a leak report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libdbus-1.so\n"
           "leak:libatspi.so\n"
           "leak:libatk-bridge-2.0.so\n";
}
#endif
