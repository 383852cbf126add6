#include "runtime/state_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "meter/sysio.h"
#include "runtime/log.h"

const std::string configBasePath = "/config/talvik/";
const std::string loadsStatePath = "/config/talvik/loads/";
const std::string inputsStatePath = "/config/talvik/inputs/";

namespace {

bool refused(const std::string &path, int error) {
    logMessage(LogLevel::Error, "Cannot create " + path + ": " + std::strerror(error));
    return false;
}

} // namespace

bool runtimeMakeDirectories(const std::string &boardPath) {
    std::string path;
    size_t at = 0;
    while (at < boardPath.size()) {
        size_t next = boardPath.find('/', at + 1);
        if (next == std::string::npos) {
            next = boardPath.size();
        }
        const std::string part = boardPath.substr(at, next - at);
        at = next;
        if (part == "/" || part.empty()) {
            continue; // a doubled or trailing slash
        }
        const std::string parent = path.empty() ? "/" : path;
        path += part;
        struct stat st{};
        if (sys_stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return refused(path, ENOTDIR);
            }
            continue;
        }
        if (errno != ENOENT) {
            return refused(path, errno);
        }
        if (sys_mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            return refused(path, errno);
        }
        if (sys_fsync_dir(parent.c_str()) != 0) {
            return refused(path, errno);
        }
    }
    return true;
}

bool runtimeCreateStateDirectories(const std::vector<unsigned> &loadIds, const std::vector<unsigned> &inputIds) {
    bool all = true;
    for (const std::string &path : {configBasePath, loadsStatePath, inputsStatePath}) {
        all = runtimeMakeDirectories(path) && all;
    }
    for (unsigned id : loadIds) {
        all = runtimeMakeDirectories(loadsStatePath + std::to_string(id)) && all;
    }
    for (unsigned id : inputIds) {
        all = runtimeMakeDirectories(inputsStatePath + std::to_string(id)) && all;
    }
    return all;
}

namespace {

// Empties and removes the folder at a board path; true when it is gone.
// Its files are the objects' state files, which nothing reads any more;
// a folder inside it goes the same way.
bool removeFolder(const std::string &path) {
    std::vector<std::string> names;
    if (sys_list_dir(path.c_str(), &names) != 0) {
        return false;
    }
    for (const std::string &name : names) {
        const std::string inner = path + "/" + name;
        struct stat st {};
        if (sys_stat(inner.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            removeFolder(inner);
        } else {
            sys_unlink(inner.c_str());
        }
    }
    return sys_rmdir(path.c_str()) == 0;
}

}  // namespace

bool runtimeRemoveStrayLoadDirectories() {
    std::vector<std::string> names;
    if (sys_list_dir(loadsStatePath.c_str(), &names) != 0) {
        return errno == ENOENT;
    }
    bool all = true;
    bool removed = false;
    for (const std::string &name : names) {
        // A load's folder is named by its id in decimal. Whatever a mapping
        // holds now, a load of the meter can come back with its stored
        // configuration; only a name no load can have (a refused id, a
        // stray copy) is removed.
        bool loadId = false;
        for (unsigned id = 0; id < kLoadIds; ++id) {
            loadId = loadId || name == std::to_string(id);
        }
    const std::string path = loadsStatePath + name;
        struct stat st {};
        if (loadId || sys_stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        if (removeFolder(path)) {
            removed = true;
            logMessage(LogLevel::Notice,
                       "Removed the state folder " + path + ": no load of the meter has its name");
        } else {
            all = false;
            logMessage(LogLevel::Error, "Cannot remove " + path + ": " + std::strerror(errno));
        }
    }
    if (removed) {
        sys_fsync_dir(loadsStatePath.c_str());
    }
    return all;
}
