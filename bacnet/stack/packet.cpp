/*
 * Provides a fixed packet pool and FIFO queues shared by the network and application layers.
 * poolInit divides one aligned arena into slots of kPoolClasses size classes and links each class
 * onto its own free list. poolAlloc takes a slot from the first class that is large enough and has
 * one free, and poolFree returns a packet to the list of its recorded class. The same next field
 * links a packet into either a free list or a queue, so a packet belongs to one of them at a time.
 * One mutex guards the pool and another guards all the queues.
 */
#include "bacnet/stack/packet.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <mutex>

// Indexed by the two priority bits of a received control octet.
PacketQueue npduQueues[4];
PacketQueue apduQueue;

namespace {

std::mutex poolMutex;
std::mutex queueMutex;
NpduPacket *freeLists[kPoolClasses];
uint8_t *arena;
size_t arenaSize;

constexpr size_t headerSize() {
    // Keep every packet aligned for its pointer fields.
    return (sizeof(NpduPacket) + alignof(NpduPacket) - 1) & ~(alignof(NpduPacket) - 1);
}

constexpr size_t slotSize(int poolClass) {
    size_t n = headerSize() + kPoolClassSize[poolClass];
    // Rounding each slot as well keeps the next slot's header aligned.
    return (n + alignof(NpduPacket) - 1) & ~(alignof(NpduPacket) - 1);
}

constexpr size_t totalArenaSize() {
    size_t n = 0;
    for (int c = 0; c < kPoolClasses; ++c)
        n += slotSize(c) * kPoolClassCount[c];
    return n;
}

}  // namespace

void poolInit() {
    std::lock_guard lock(poolMutex);
    // Every slot goes back on its free list, whatever held it before.
    for (auto &list : freeLists)
        list = nullptr;
    // The arena is allocated on the first call only; later calls zero and reuse it.
    if (arena == nullptr) {
        // The arena is a process-lifetime allocation made once; it does not go
        // through appCalloc so that restarts leave no block of the application's
        // allocator behind.
        arenaSize = totalArenaSize();
        arena = static_cast<uint8_t *>(::operator new(arenaSize, std::align_val_t(alignof(NpduPacket))));
    }
    std::memset(arena, 0, arenaSize);
    uint8_t *p = arena;
    for (int c = 0; c < kPoolClasses; ++c) {
        for (int i = 0; i < kPoolClassCount[c]; ++i) {
            auto *packet = reinterpret_cast<NpduPacket *>(p);
            packet->poolClass = static_cast<uint8_t>(c);
            packet->next = freeLists[c];
            freeLists[c] = packet;
            p += slotSize(c);
        }
    }
}

NpduPacket *poolAlloc(uint32_t length) {
    // The last class is taken as the largest, so longer lengths fail at once. Otherwise a later
    // class is used when earlier ones are exhausted.
    if (length > kPoolClassSize[kPoolClasses - 1])
        return nullptr;
    std::lock_guard lock(poolMutex);
    for (int c = 0; c < kPoolClasses; ++c) {
        if (kPoolClassSize[c] >= length && freeLists[c] != nullptr) {
            NpduPacket *packet = freeLists[c];
            freeLists[c] = packet->next;
            packet->next = nullptr;
            return packet;
        }
    }
    return nullptr;
}

void poolFree(NpduPacket *packet) {
    if (packet == nullptr)
        return;
    std::lock_guard lock(poolMutex);
    // The class is kept to three bits, and a class out of range is not put back on any list.
    int c = packet->poolClass & 7;
    if (c >= kPoolClasses)
        return;
    packet->next = freeLists[c];
    freeLists[c] = packet;
}

uint32_t poolPacketCapacity(const NpduPacket *packet) {
    int c = packet->poolClass & 7;
    return c < kPoolClasses ? kPoolClassSize[c] : 0;
}

bool poolHasRoomFor(uint32_t length) {
    std::lock_guard lock(poolMutex);
    for (int c = 0; c < kPoolClasses; ++c) {
        if (kPoolClassSize[c] >= length && freeLists[c] != nullptr) {
            return true;
        }
    }
    return false;
}

uint32_t poolFreeCount(int poolClass) {
    if (poolClass < 0 || poolClass >= kPoolClasses)
        return 0;
    std::lock_guard lock(poolMutex);
    uint32_t n = 0;
    for (NpduPacket *p = freeLists[poolClass]; p != nullptr; p = p->next)
        ++n;
    return n;
}

void queuePush(PacketQueue *queue, NpduPacket *packet) {
    std::lock_guard lock(queueMutex);
    // next is cleared because the packet may still link into a free list or another queue.
    packet->next = nullptr;
    if (queue->tail != nullptr) {
        queue->tail->next = packet;
    } else {
        queue->head = packet;
    }
    queue->tail = packet;
    ++queue->count;
}

NpduPacket *queuePop(PacketQueue *queue) {
    std::lock_guard lock(queueMutex);
    NpduPacket *packet = queue->head;
    if (packet == nullptr)
        return nullptr;
    queue->head = packet->next;
    packet->next = nullptr;
    // Head and tail are reset together, so the queue stays empty if either the count or the links
    // run out.
    if (--queue->count == 0 || queue->head == nullptr) {
        queue->head = nullptr;
        queue->tail = nullptr;
        queue->count = 0;
    }
    return packet;
}

// Only unlinks the queue; its packets are not returned to the pool.
void queueClear(PacketQueue *queue) {
    std::lock_guard lock(queueMutex);
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
}

uint32_t queuedPackets() {
    std::lock_guard lock(queueMutex);
    uint32_t n = apduQueue.count;
    for (const PacketQueue &queue : npduQueues)
        n += queue.count;
    return n;
}

// Scans the APDU queue, then the four NPDU queues, for a packet that was not a broadcast and came
// from this port and MAC. A macLength longer than the mac field gives false.
bool queueHoldsUnicastFrom(uint8_t port, const uint8_t *mac, uint8_t macLength) {
    if (macLength > sizeof(BACnetAddress{}.mac)) {
        return false;
    }
    std::lock_guard lock(queueMutex);
    auto holds = [&](const PacketQueue &queue) {
        for (const NpduPacket *p = queue.head; p != nullptr; p = p->next) {
            if (!p->receivedAsBroadcast && p->address.port == port && p->address.macLength == macLength &&
                std::memcmp(p->address.mac, mac, macLength) == 0) {
                return true;
            }
        }
        return false;
    };
    if (holds(apduQueue)) {
        return true;
    }
    for (const PacketQueue &queue : npduQueues) {
        if (holds(queue)) {
            return true;
        }
    }
    return false;
}

// Swaps the bytes on little-endian hosts, so 0x1234 becomes 0x3412; on big-endian hosts the value
// is returned as is.
uint16_t netOrder16(uint16_t value) {
    if constexpr (std::endian::native == std::endian::big)
        return value;
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}
