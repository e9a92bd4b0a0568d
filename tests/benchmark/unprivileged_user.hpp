#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::testing_support {

// The unprivileged user (nobody) that permission-dependent cases run as, in a child process of
// a test run by root; its group has the same number.
inline constexpr uid_t kUser = 65534;

// Makes the calling process kUser, without supplementary groups. Only root can.
inline bool drop_privileges() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0 && ::getuid() == kUser;
}

}  // namespace corvane::testing_support
