#pragma once
// Room on /data for what the meter owes. The billing state (the energy
// files, the demand files; the pulse output's count rests on the energy
// registers) is saved whatever fills /data:
//   - a billing save that finds too little free space first removes the
//     oldest trend files (history is worth less), then gives up as much of
//     the reserve as it needs: the reserve is space kept for the billing
//     saves in files of zeros (SPACE_RESERVE_PREFIX + 0, 1, ...), as much as
//     they may need at once, which nothing else may take;
//   - after each billing save the reserve is made whole again when /data
//     lets it (trend files give way to it too): a save gives back what it
//     took, so another writer that fills /data cannot keep the reserve from
//     the next save. Once whole, checking it is a stat a file: the reserve
//     writes nothing in steady state;
//   - a trend append that finds /data short of its bytes and of what the
//     billing saves need removes older trend files (never the reserve, never
//     a file a load is writing), and is refused when that is not enough.
// How the room was made is told once a spell: its first removal when /data
// fills, the totals when it has room again.

#include <cstdint>
#include <string>

constexpr const char *SPACE_RESERVE_PREFIX = "/data/billing_reserve_";
// Free space above which a spell of a full /data is over: more than one day
// file of a load and the reserve, so that a flash that history keeps full
// (its oldest files going as new records come) is one spell.
constexpr uint64_t SPACE_ROOM_AGAIN = 1u << 20;

// What one energy save may need beside its files (its temporary copy, and
// the backup's when there is none yet), block-rounded.
uint64_t space_energy_need();
// What one demand save may need beside its file.
uint64_t space_demand_need();
// What the billing saves of both voltage sets may need at once.
uint64_t space_billing_need();
// The reserve's size: what every billing file of both sets written anew
// needs, block-rounded.
uint64_t space_reserve_bytes();
// Tests: a smaller reserve (0: back to the default).
void space_set_reserve_bytes(uint64_t bytes);
// The bytes the reserve's files hold now.
uint64_t space_reserve_held();

// The free bytes of /data; false when they cannot be had.
bool space_free(uint64_t *bytes);

// Before a billing save of `what` that may need `need` bytes beside its
// files: makes room when /data lacks it (oldest trend files, then the
// reserve).
void space_for_billing(const char *what, uint64_t need);
// After a billing save: the reserve whole again when /data lets it.
void space_keep_reserve();
// After a save that worked: the spell is over when /data has room again.
void space_check_room();
// Told by the trend storage: it removed files to make room for `what`.
void space_trend_files_removed(const std::string &what, uint32_t files, uint64_t bytes);

// Tests: ends the spell without a word, keeps the reserve's size.
void space_forget();
