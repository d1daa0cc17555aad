// Linux hosts: the confinement to the document folders, by Landlock, which a
// process sets on itself without privileges.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The file system rights of each Landlock ABI, from the first: those the
// ruleset handles are refused outside the folders, which keep the two for
// reading.
constexpr std::uint64_t RIGHTS_BY_ABI[] = {
    (1ULL << 13) - 1, // 1: execute to make symbolic links
    (1ULL << 14) - 1, // 2: and refer (link or rename across folders)
    (1ULL << 15) - 1, // 3: and truncate
    (1ULL << 15) - 1, // 4: network rights only
    (1ULL << 16) - 1, // 5: and ioctl on devices
};
constexpr std::uint64_t READING = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

} // namespace

int confine_reading(const char* folders)
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        // ENOSYS: a kernel without it; EOPNOTSUPP: built in, but not enabled.
        return errno;
    }
    const std::size_t known = sizeof RIGHTS_BY_ABI / sizeof RIGHTS_BY_ABI[0];
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = RIGHTS_BY_ABI[std::min(static_cast<std::size_t>(abi), known) - 1];
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes.handled_access_fs, 0));
    if (ruleset < 0) {
        return errno;
    }
    int error = 0;
    int named = 0;
    // Folders separated by ':', as PATH lists them; an empty entry is none.
    const char* at = folders;
    while (error == 0) {
        const char* end = std::strchr(at, ':');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        char folder[PATH_MAX];
        if (length >= sizeof folder) {
            error = ENAMETOOLONG;
            break;
        }
        std::memcpy(folder, at, length);
        folder[length] = '\0';
        if (length > 0) {
            landlock_path_beneath_attr rule{};
            rule.allowed_access = READING;
            rule.parent_fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (rule.parent_fd < 0
                || syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
                error = errno;
            }
            if (rule.parent_fd >= 0) {
                close(rule.parent_fd);
            }
            ++named;
        }
        if (end == nullptr) {
            break;
        }
        at = end + 1;
    }
    if (error == 0 && named == 0) {
        // A list of no folder would refuse every document: a mistake, most
        // likely a setting left empty, not a confinement.
        error = EINVAL;
    }
    if (error == 0
        && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)) {
        error = errno;
    }
    close(ruleset);
    if (error == 0) {
        note_reading_confined();
    }
    return error;
}
