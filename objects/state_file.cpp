#include "objects/state_file.h"

#include "device/program_services.h"
#include "meter/json.h"
#include "meter/sysio.h"
#include "objects/bacnet_object.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

namespace {

// The main files whose last save or take-over of a backup failed: what such
// a file holds may not be on the disk (a rename whose folder sync failed),
// so that it holds the text of a save is no proof that the text is kept. An
// entry goes with the next save that completes; there is at most one a file.
std::mutex unsureMutex;
std::set<std::string> unsureFiles;

void markUnsure(const std::string &main, bool unsure) {
    const std::lock_guard lock(unsureMutex);
    if (unsure) {
        unsureFiles.insert(main);
    } else {
        unsureFiles.erase(main);
    }
}

bool isUnsure(const std::string &main) {
    const std::lock_guard lock(unsureMutex);
    return unsureFiles.count(main) != 0;
}

// The folders that this process has synced. A program before it may have
// renamed a save into place and failed to sync the folder, then stopped:
// nothing remembers that now. So the first save that finds its text in
// place in a folder syncs the folder before it takes the text for kept
// (once a folder a process: a restart that checks thousands of unchanged
// files syncs each folder once). At most one entry a state folder.
std::set<std::string> syncedFolders;

void markSynced(const std::string &directory) {
    const std::lock_guard lock(unsureMutex);
    syncedFolders.insert(directory);
}

bool isSynced(const std::string &directory) {
    const std::lock_guard lock(unsureMutex);
    return syncedFolders.count(directory) != 0;
}

// The whole text of a state file; nothing when it is missing, unreadable,
// or no regular file (a FIFO there must not hold the load).
std::optional<std::string> readWhole(const std::string &path) {
    const int fd = sys_open_regular(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char block[1024];
    while (true) {
        const ssize_t n = sys_read_all(fd, block, sizeof block);
        if (n < 0) {
            sys_close(fd);
            return std::nullopt;
        }
        text.append(block, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof block) {
            break;
        }
    }
    sys_close(fd);
    return text;
}

// A text counts when it is one complete object whose member holds every
// key of the class: then what applies it, else the failure's text.
struct Parsed {
    StateApply apply;
    std::string failure;
};

Parsed parseState(const std::string &text, const std::string &memberName, const StateReader &reader) {
    Parsed parsed;
    if (!stateFileTextComplete(text.data(), text.size())) {
        parsed.failure = "not a complete JSON text";
        return parsed;
    }
    try {
        const JsonItem root = jsonRead(text);
        const auto member = root.findChild(memberName);
        if (root.getType() != JsonItemType::Object || member == root.end()) {
            parsed.failure = memberName + " not found";
        } else if ((*member).getType() != JsonItemType::Object) {
            parsed.failure = memberName + " not an object";
        } else {
            parsed.apply = reader(*member);
        }
    } catch (const std::exception &e) {
        parsed.failure = e.what();
    }
    if (parsed.failure.empty() && !parsed.apply) {
        parsed.failure = "nothing to apply";
    }
    return parsed;
}

// Makes the names created, renamed or removed in the folder durable.
bool syncFolder(const std::string &directory) {
    if (sys_fsync_dir(directory.c_str()) != 0) {
        programLog(3, "failed to sync the folder " + directory);
        return false;
    }
    markSynced(directory);
    return true;
}

// Makes the folder and those above it that are missing, each durable in
// its parent. A start makes the state folders; one that could not (a full
// flash) would otherwise leave every save of its run without them.
bool makeFolders(const std::string &directory) {
    for (size_t at = directory.find('/', 1);; at = directory.find('/', at + 1)) {
        const std::string path = directory.substr(0, at);
        const size_t slash = path.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st {};
        if (!path.empty() && path.back() != '/' && sys_stat(path.c_str(), &st) != 0) {
            if ((sys_mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) || !syncFolder(parent)) {
                return false;
            }
        }
        if (at == std::string::npos) {
            return true;
        }
    }
}

// Creates the empty flag file when it is missing, or made again when
// something else holds its name.
void ensureFlag(const std::string &directory, const std::string &flag) {
    if (const int present = sys_open_regular(flag.c_str(), O_RDONLY, 0); present >= 0) {
        sys_close(present);
        return;
    }
    const int fd = sys_open_owned(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        sys_close(fd);
        syncFolder(directory);
    } else if (errno != EEXIST) {
        programLog(3, "failed to create the FLAG analog input file" + flag);
    }
}

// Writes the text to the backup file and renames it over the main file.
bool replaceStateFile(const std::string &directory, const std::string &main, const std::string &backup,
                      const std::string &text) {
    // The new text goes to the backup file first and replaces the main file
    // only once it is complete and on the disk: a cut at any point leaves
    // the old main file, or a complete backup that the load prefers.
    int fd = sys_open_owned(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 && errno == ENOENT && makeFolders(directory)) {
        fd = sys_open_owned(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (fd < 0) {
        // Something else at the name that cannot be removed was said once
        // (by the open), not at every save.
        if (errno != SYS_ENOTREG) {
            programLog(1, "failed to backup analog input file" + main);
        }
        return false;
    }
    const bool written = sys_write_all(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         sys_fsync(fd) == 0;
    const bool closed = sys_close(fd) == 0;
    if (!written || !closed) {
        programLog(1, "failed to backup analog input file" + main);
        sys_unlink(backup.c_str());
        return false;
    }
    if (sys_rename_owned(backup.c_str(), main.c_str()) != 0) {
        if (errno != SYS_ENOTREG) {
            programLog(1, "failed to rename analog input file" + backup);
        }
        return false;
    }
    // Until the folder is on the disk a power cut takes the rename back:
    // the save is not done.
    const bool durable = syncFolder(directory);
    ensureFlag(directory, main + "_flag");
    return durable;
}

}  // namespace

bool stateFileTextComplete(const char *text, size_t length) {
    // The writer writes strict JSON in UTF-8, so a text that is anything
    // less was cut short or damaged.
    return jsonIsStrictText(std::string_view(text, length));
}

// ---- the object's state files ----

std::string BACnetObject::stateFilePath(const std::string &directory, const char *kind) const {
    return directory + "/" + kind + "-" + std::to_string(getInstance());
}

bool BACnetObject::writeStateFile(const std::string &directory, const char *kind, const JsonItem &member) {
    const std::string main = stateFilePath(directory, kind);
    const std::string backup = main + "_bu";
    JsonItem root(JsonItemType::Object);
    JsonItem named = member;
    named.setName(std::string(kind) + "-" + std::to_string(getInstance()));
    root.appendChild(named);
    const std::string text = root.toCompactText(1024);
    if (stateCapture != nullptr) {
        *stateCapture = text;
        return true;
    }

    // Unchanged state writes nothing: a restart saves every object of every
    // load, and rewriting thousands of unchanged files (each with two
    // fsyncs) would hold the restart up for seconds. A backup left by a cut
    // save, and a main file that a failed save may have left off the disk,
    // still go through the full write below; so does a file whose backup
    // could not be looked for (only a backup that is not there is none: the
    // folder sync below would make one that is there durable, and a load
    // prefers it to the main file).
    const int left = sys_open_regular(backup.c_str(), O_RDONLY, 0);
    const bool noBackup = left < 0 && errno == ENOENT;
    if (left >= 0) {
        sys_close(left);
    }
    if (noBackup) {
        if (const auto current = readWhole(main); current && *current == text && !isUnsure(main) &&
                                                  (isSynced(directory) || syncFolder(directory))) {
            ensureFlag(directory, main + "_flag");
            return true;
        }
    }
    const bool saved = replaceStateFile(directory, main, backup, text);
    markUnsure(main, !saved);
    return saved;
}

bool BACnetObject::readStateFile(const std::string &directory, const char *kind, const StateReader &reader) {
    const std::string main = stateFilePath(directory, kind);
    const std::string backup = main + "_bu";
    const std::string memberName = std::string(kind) + "-" + std::to_string(getInstance());
    if (stateSource != nullptr) {
        const Parsed parsed = parseState(*stateSource, memberName, reader);
        if (parsed.failure.empty()) {
            parsed.apply();
        }
        return parsed.failure.empty();
    }

    // A backup exists only when a save was cut short: it wins when it is
    // complete, and is dropped otherwise.
    if (const auto text = readWhole(backup)) {
        const Parsed parsed = parseState(*text, memberName, reader);
        if (parsed.failure.empty()) {
            parsed.apply();
            if (sys_rename_owned(backup.c_str(), main.c_str()) != 0) {
                if (errno != SYS_ENOTREG) {
                    programLog(1, "failed to rename analog input file" + backup);
                }
            } else {
                markUnsure(main, !syncFolder(directory));
            }
            ensureFlag(directory, main + "_flag");
            return true;
        }
        if (sys_unlink(backup.c_str()) != 0) {
            programLog(3, "failed to remove flag analog input file" + backup);
        } else {
            syncFolder(directory);
        }
    }
    const auto text = readWhole(main);
    if (!text) {
        programLog(7, "Failed to open " + main + ". Using factory defaults.");
        return false;
    }
    const Parsed parsed = parseState(*text, memberName, reader);
    if (!parsed.failure.empty()) {
        programLog(1, "Invalid data in " + main + " (" + parsed.failure + "). Using factory defaults.");
        return false;
    }
    parsed.apply();
    ensureFlag(directory, main + "_flag");
    return true;
}

void stateFilesForget() {
    const std::lock_guard lock(unsureMutex);
    unsureFiles.clear();
    syncedFolders.clear();
}

thread_local std::string *BACnetObject::stateCapture = nullptr;
thread_local const std::string *BACnetObject::stateSource = nullptr;

std::string BACnetObject::stateSnapshot() {
    std::string text;
    stateCapture = &text;
    saveConfig("");
    stateCapture = nullptr;
    return text;
}

bool BACnetObject::restoreState(const std::string &snapshot) {
    if (snapshot.empty()) {
        return false;  // a class that keeps no state
    }
    stateSource = &snapshot;
    const bool applied = loadConfig("");
    stateSource = nullptr;
    return applied;
}

void BACnetObject::writeCommonKeys(JsonItem &member, bool withOutOfService) const {
    member.appendChild(JsonItem("object-name", getObjectName()));
    if (withOutOfService) {
        member.appendChild(JsonItem("out-of-service", isOutOfService()));
    }
}

void BACnetObject::requireKey(const JsonItem &member, const char *key) {
    if (member.findChild(key) == member.end()) {
        throw std::invalid_argument(std::string(key) + " not found");
    }
}
