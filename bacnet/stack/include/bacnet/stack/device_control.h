#pragma once
// DeviceCommunicationControl state of each device the stack serves. The root
// device and every virtual device behind the router are devices of their
// own: a DeviceCommunicationControl or a ReinitializeDevice acts only on the
// device it is addressed to, the others go on; but a reinitialisation of the
// root restarts every device of the process, and so lifts every device's.
//
// A device is the root when it is -1 or the root's instance; any other
// instance names a virtual device. Only a restricted device has an entry:
// the entry is made by the request that restricts the device, its timer
// starts with it, and it goes when the device is enabled again (by a
// request, its timer or a reinitialisation) or when the application knows
// the virtual device is gone (vdevGone). A device only not served for a
// while keeps its entry, and its timer runs on. The table thus never holds
// more entries than the root and the devices of the last list the
// application learned.
//
// The queries may be called from any thread (the notification senders run
// on the object model's threads); the table's lock is never held while the
// application is called.

#include <cstddef>
#include <cstdint>

// Whether the device answers requests: false while it is disabled (it then
// answers DeviceCommunicationControl and ReinitializeDevice only).
bool dccCommunicates(int32_t device);
// Whether the device may initiate messages other than the I-Am answers to a
// Who-Is: false while it is disabled or its initiation is, and while the
// runtime has the whole stack's initiation off (stackInitiationDisabled).
bool dccInitiates(int32_t device);
// Whether a request that reaches every device (a broadcast) reaches one that
// communicates.
bool dccAnyCommunicates();
// The device's state: kDccEnable, kDccDisable or kDccDisableInitiation.
uint8_t dccState(int32_t device);
// Time left of the device's timed restriction in ms; 0 when it has none.
int64_t dccTimeLeftMs(int32_t device);
// Puts the device in a state; a positive duration ends a restriction that
// many ms of the stack's time after this call, 0 leaves it until lifted.
// Another state than the three is ignored.
void dccApply(int32_t device, uint8_t state, int64_t durationMs);
// While the stack does not tick: moves the stack's time on by the elapsed
// milliseconds (bacnet/stack/clock.h) and counts the restrictions down.
void dccTick(uint32_t elapsedMs);
// Counts the timed restrictions down to the latest tick and lifts those that
// ran out (stackTick's step).
void dccCountDown();
// Frees the entries of virtual devices that the application knows are gone.
void dccForgetGone();
// Number of restricted devices.
size_t dccRestrictedCount();
// Lifts every restriction: a reinitialisation of the root, and tests.
void dccResetAll();
