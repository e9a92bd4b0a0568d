#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::testing_support {

// The mounts that tests make go into a mount namespace of the test process's own, entered on
// first use: no other process sees them, and they vanish with the process whatever becomes of
// the test. Needs root. Empty when in place, else why not.
inline const std::string& private_mount_namespace() {
    static const std::string why_not = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return "";
    }();
    return why_not;
}

// A mount onto a folder or a file, undone when it goes out of scope.
class ScratchMount {
public:
    ScratchMount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags,
                 const std::string& options)
        : target_(target), why_not_(private_mount_namespace()) {
        if (why_not_.empty() && ::mount(source, target.c_str(), type, flags, options.c_str()) != 0)
            why_not_ = "cannot mount onto " + target.string() + ": " + std::strerror(errno);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    ~ScratchMount() {
        if (why_not_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
    }
    // Empty when the mount is in place.
    const std::string& why_not() const { return why_not_; }

private:
    std::filesystem::path target_;
    std::string why_not_;
};

// A tmpfs of `bytes` at the folder `at`: a small disk that a test can fill.
inline ScratchMount small_disk(const std::filesystem::path& at, size_t bytes) {
    return ScratchMount("corvane-test", at, "tmpfs", 0, "size=" + std::to_string(bytes) + ",mode=0755");
}

// The file `from` bound onto the file `onto`, as a container volume is.
inline ScratchMount bound_file(const std::filesystem::path& from, const std::filesystem::path& onto) {
    return ScratchMount(from.c_str(), onto, nullptr, MS_BIND, "");
}

}  // namespace corvane::testing_support
