#pragma once
// Room on /data for what the meter owes. The billing state (the energy
// files, the demand files; the pulse output's count rests on the energy
// registers) is saved whatever fills /data and whatever runs short, bytes
// or inodes:
//   - a billing save needs no free block and no free inode: the files it
//     writes into are the meter's own before it starts. Each billing file
//     keeps a fixed number of files of its image's size: itself, its backup
//     (energy) and spares, the reserve (SPACE_RESERVE_PREFIX + k). A save
//     writes its new image over a spare's bytes, then renames and links the
//     names round (space_save): the spare becomes the file, the file the
//     backup, the backup the spare. No file is freed, none is made, so
//     another writer can neither take their blocks nor make the save fail;
//   - the reserve is made (and made whole again) when /data has room,
//     trend files giving way to it; a save that finds no spare makes its
//     file anew as before, from the room it can make;
//   - room is judged by bytes and inodes alike: a trend append that finds
//     /data short of either removes older trend files (never a file a load
//     is writing), and is refused when that is not enough.
// How the room was made is told once a spell: its first removal when /data
// fills (of bytes or of inodes), the totals when it has room again.

#include <cstdint>
#include <string>

constexpr const char *SPACE_RESERVE_PREFIX = "/data/billing_reserve_";
// Free space above which a spell of a full /data is over: more than one day
// file of a load and the reserve, so that a flash that history keeps full
// (its oldest files going as new records come) is one spell; and the free
// inodes: a day's new files of every load.
constexpr uint64_t SPACE_ROOM_AGAIN = 1u << 20;
constexpr uint64_t SPACE_FILES_AGAIN = 256;

// A billing file and the files its saves keep.
struct BillingFile {
    std::string path;    // the file
    std::string backup;  // the file as it was before the last save ("" for none)
    size_t size = 0;     // its image's size
    uint32_t first = 0;  // its spares: SPACE_RESERVE_PREFIX + first, first + 1, ...
    uint32_t count = 0;  // the files it keeps: itself, its backup and spares
};
BillingFile space_energy_file(uint32_t set);
BillingFile space_demand_file(uint32_t set);

// Saves image (f.size bytes) as f's new content. The file holds its old or
// its new content whole at every moment, and so does the backup. With
// old_whole the present content becomes the backup; otherwise it is given up
// (to the spares). sync_folder: the new names are made durable before it
// returns; otherwise with the next save that syncs /data (a power cut
// before it leaves the old content). False when the save failed (the old
// content stays).
bool space_save(const BillingFile &f, const void *image, bool old_whole, bool sync_folder);

// What one energy save may need beside its files (its temporary copy, and
// the backup's when there is none yet), block-rounded.
uint64_t space_energy_need();
// What one demand save may need beside its file.
uint64_t space_demand_need();
// What the billing saves of both voltage sets may need at once.
uint64_t space_billing_need();
// The reserve's size: the spares that the billing files lack of what they
// keep, each of its image's size.
uint64_t space_reserve_bytes();
// Tests: a smaller reserve, each file's spares at most `bytes` (0: back to
// the default).
void space_set_reserve_bytes(uint64_t bytes);
// The bytes the reserve's files hold now.
uint64_t space_reserve_held();

// The free bytes of /data; false when they cannot be had.
bool space_free(uint64_t *bytes);
// The inodes free on /data; false when they cannot be had.
bool space_free_files(uint64_t *files);
// What the billing saves may need in inodes at once (a flag each), which
// history leaves them.
uint64_t space_billing_files();

// Before a billing file is made anew (it has no spare): makes room for
// `need` bytes and `files` inodes when /data lacks them (oldest trend files).
void space_for_billing(const char *what, uint64_t need, uint64_t files = 1);
// After a billing save: the reserve whole again when /data lets it.
void space_keep_reserve();
// After a save that worked: the spell is over when /data has room again.
void space_check_room();
// Told by the trend storage: `what` was refused, /data lacking room for it
// (current_gave_way: after the files the loads write were offered too).
void space_refused(const std::string &what, uint64_t free, uint64_t wanted, bool current_gave_way = false);
// Told by the trend storage: it removed files to make room for `what`.
void space_trend_files_removed(const std::string &what, uint32_t files, uint64_t bytes);
// The same for files that loads were writing (their records of today):
// said once a spell besides the spell's own line.
void space_current_trend_files_removed(const std::string &what, uint32_t files, uint64_t bytes);

// A billing file taken at start: its data and every name in /data reach the
// disk (file fsync, /data fsync), so that a power cut right after the start
// cannot take back what the run goes on from (the run before may have left
// its last renames in the page cache alone). Until /data was fsynced once in
// this process, a save makes the names durable before it writes a spare.
bool space_make_durable(const std::string &path);

// Tests: ends the spell without a word, keeps the reserve's size (and
// forgets that /data was synced, as a new process).
void space_forget();
