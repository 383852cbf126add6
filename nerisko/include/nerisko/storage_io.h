#pragma once
// File helpers that the trend storage and its migration share (storage_io.cpp),
// so that neither of the two calls into the other.

#include <sys/types.h>

#include <string>

// The folder part of a board path ("/" for a file at the top).
std::string storage_folder_of(const std::string &path);
// Creates an empty companion file (no fsync: the caller syncs its folder).
bool storage_create_flag(const std::string &flag);
// A trend file's name: a time in decimal digits only (no companion).
bool storage_is_trend_name(const std::string &name);
// The size of a board file, or -1 when it cannot be examined.
off_t storage_file_size(const std::string &path);
// The suffixes of a trend file's companions: its flag, its copies.
constexpr const char *STORAGE_COMPANIONS[] = {"_flag", "_bu", "_bu.tmp", ".tmp"};
// Whether the name holds a regular file (not a link to one).
bool storage_is_regular(const std::string &path);
// The trend file at path and every companion name hold a regular file or
// nothing: whatever else is there (a FIFO, a device, a link, an empty
// directory) is removed, said once, so that the file is made again at its
// own name. False when something stays at the trend file's own name.
bool storage_clear_names(const std::string &path);
// Removes whatever is at the name (a regular file, or something else, said);
// true when it is gone.
bool storage_remove_name(const std::string &path);
// Makes `to` a durable copy of the first `limit` bytes of `from` (all of it
// when limit is -1): temporary file (tmp, in to's folder; `to`.tmp when
// empty), fsync, rename, folder fsync. False (and `to` unchanged) when a step
// fails or `from` is shorter than limit.
bool storage_copy_durably(const std::string &from, const std::string &to, off_t limit, const std::string &tmp = {});
