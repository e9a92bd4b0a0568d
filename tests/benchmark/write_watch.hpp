#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::testing_support {

// Waits until another process visibly begins to write the file folder/name, whose stat was
// `before`: the file changes its size, modification time or inode, or a temporary file
// (".corvane-*") appears beside it. False when the writer ends first, or after 20 s. It polls
// without pause, so that a signal sent on its return lands early in the write.
inline bool wait_for_write_to_begin(const std::filesystem::path& folder, const std::string& name,
                                    const struct stat& before, pid_t writer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string file = (folder / name).string();
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat now {};
        if (::stat(file.c_str(), &now) != 0 || now.st_ino != before.st_ino || now.st_size != before.st_size ||
            now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return true;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(".corvane-", 0) == 0) return true;
        siginfo_t info {};
        const id_t id = static_cast<id_t>(writer);
        if (::waitid(P_PID, id, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == writer) return false;
    }
    return false;
}

// On a busy machine the watcher may miss a write of a few milliseconds altogether: a case is
// tried again, up to this many times, before the test reports that it never saw one.
inline constexpr int kWriteWatchAttempts = 5;

}  // namespace corvane::testing_support
