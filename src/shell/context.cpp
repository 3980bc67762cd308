/*
 * Assembles the fixed application context: identity, window size, content-security policy,
 * embedded assets and icon search folders. The assembly can run on a thread of its own with an 8
 * MiB stack, and its result is handed back only after that thread has been joined.
 */
#include "shell/context.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/platform.h"

namespace quillet::shell {

EmbeddedAssetRecord embedded_asset_record() {
    return EmbeddedAssetRecord{embedded_assets(), script_hash_sources(), bridge_script()};
}

std::string AppContext::start_url() const {
    return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + window.page;
}

std::string AppContext::html_policy() const {
    // script-src goes after the configured policy, and each hash is appended with a space, giving
    // "…; script-src 'self' 'sha256-…' 'sha256-…'".
    std::string p = content_security_policy + "; script-src 'self'";
    for (std::string_view h : assets.script_hashes) p.append(" ").append(h);
    return p;
}

AppContext build_app_context(EmbeddedAssetRecord record) {
    AppContext c;
    c.product_name = "Quillet";
    c.version = "0.8.5";
    c.identifier = "com.tarnwick.quillet";

    c.window.label = "main";
    c.window.page = "index.html";
    c.window.title = "Quillet";
    c.window.width = 1440;
    c.window.height = 900;
    c.window.min_width = 1024;
    c.window.min_height = 640;

    // The page reaches nothing but its own origin and the local-file scheme,
    // and plays audio only from the shell's loopback media server, whose
    // port is chosen when the first file plays: the program talks to no
    // network service.
    const std::string files = std::string(kFileScheme) + ":";
    c.content_security_policy = "default-src 'self'; connect-src 'self' " + files +
                                "; img-src 'self' data: blob: " + files + "; media-src " +
                                std::string(kMediaOrigins) +
                                "; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
    c.assets = record;

    c.icon_name = "quillet";
    std::error_code ec;
    // /proc/self/exe names the running binary, so the installed icons are found relative to
    // wherever the program lives; if the link cannot be read, only the build folder is tried.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) c.icon_folders.push_back((self.parent_path() / QUILLET_INSTALLED_ICONS).lexically_normal().string());
    c.icon_folders.push_back(QUILLET_BUILD_ICONS);
    return c;
}

namespace {

struct ThreadJob {
    EmbeddedAssetRecord record;
    ContextBuilder build;
    std::unique_ptr<AppContext> result;
};

void* app_context_thread_body(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    pthread_setname_np(pthread_self(), "app-context");
    // No exception may leave the thread body, so any throw becomes an empty result, which the
    // caller reports as a failure.
    try {
        job->result = std::make_unique<AppContext>(job->build(job->record));
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<AppContext> build_app_context_on_thread(EmbeddedAssetRecord record, ContextBuilder build) {
    // The job lives on this frame and the thread writes into it, so the join below must happen
    // before the job is read or goes out of scope.
    ThreadJob job{record, build, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, app_context_thread_body, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, which is why rc itself is
    // passed to os_error_text.
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
        return nullptr;
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        return nullptr;
    }
    return std::move(job.result);
}

}  // namespace quillet::shell
