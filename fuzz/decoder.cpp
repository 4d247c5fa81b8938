// SPDX-License-Identifier: MIT
// The decoder of fuzz inputs: bytes into object setups and steps.
#include "decoder.h"

namespace qebfuzz {

// Inputs choose a key by its index, so reordering these entries changes what an existing input
// does.
const GUID kKeys[kKeyCount] = {
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {0x00000000, 0x0000, 0x0000, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x0001, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0000, 0x8000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x0001, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000000, 0x8000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x00000001, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x80000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

// {5B0F3C1E-9A47-4D2B-8E61-0C3D7A9F2B14}
const GUID IID_ISecond = {0x5B0F3C1E, 0x9A47, 0x4D2B, {0x8E, 0x61, 0x0C, 0x3D, 0x7A, 0x9F, 0x2B, 0x14}};

// Draws both choices from one byte: the remainder picks the behaviour, the quotient the key index.
// With 5 behaviours, for example, byte 17 gives behaviour 2 and key index 3.
ObjectSetup Decoder::NextObject()
{
    const int behaviours = static_cast<int>(Behaviour::kCount);
    const uint8_t byte = Byte();
    return ObjectSetup{static_cast<Behaviour>(byte % behaviours), (byte / behaviours) % kKeyCount};
}

// The first byte picks the step, and each case then reads only the operands that step uses. The
// number and order of the Byte() calls are the input format: changing them in one case shifts the
// meaning of everything after it in an input. Fields a case does not set keep the defaults of
// DecodedStep.
DecodedStep Decoder::NextStep()
{
    DecodedStep decoded;
    decoded.step = static_cast<Step>(Byte() % static_cast<int>(Step::kCount));
    switch (decoded.step) {
    case Step::kInitialize:
    case Step::kFinalize:
    case Step::kInitializeThenFinalize:
    case Step::kFinalizeTwice:
    case Step::kInitializeWithoutMemory:
    case Step::kUnloadAndReload:
    // The remainder above can never be kCount; it is listed to complete the switch.
    case Step::kCount:
        break;
    case Step::kGetQEB:
        decoded.flag = Byte() & 1;
        break;
    case Step::kRegistryAddRefOrRelease:
    case Step::kObjectAddRefOrRelease: {
        const uint8_t byte = Byte();
        decoded.flag = byte & 1;
        // The low bit went to flag, so pick gets the other seven: byte 7 gives flag 1 and pick 3,
        // and pick stays within 0 to 127.
        decoded.pick = byte >> 1;
        break;
    }
    case Step::kRegistryQueryInterface: {
        decoded.pick = Byte();
        // The divisor is the number of Query cases handled below and has to grow with them.
        decoded.query = static_cast<Query>(Byte() % 5);
        switch (decoded.query) {
        case Query::kIQEB:
            decoded.iid = IID_IQEB;
            break;
        case Query::kIUnknown:
            decoded.iid = IID_IUnknown;
            break;
        case Query::kOther:
            decoded.iid = IID_ISecond;
            break;
        case Query::kOneByteAway: {
            const uint8_t where = Byte();
            const uint8_t change = Byte();
            decoded.iid = where & 0x10 ? IID_IUnknown : IID_IQEB;
            // The low four bits of where index one of the GUID's 16 bytes, and bit 0x10 has chosen
            // the base. A change of 0 becomes 1, so the result always differs from that base:
            // where 0x13 with change 0 flips the lowest bit of byte 3 of IID_IUnknown.
            reinterpret_cast<uint8_t *>(&decoded.iid)[where & 0x0F] ^= change ? change : 0x01;
            break;
        }
        case Query::kNullOutPointer: {
            const GUID *iids[] = {&IID_IQEB, &IID_IUnknown, &IID_ISecond};
            decoded.iid = *iids[Byte() % 3];
            break;
        }
        }
        break;
    }
    case Step::kRegisterObject:
    case Step::kRegisterObjectWithoutMemory: {
        decoded.pick = Byte();
        decoded.key = Byte() % kKeyCount;
        const uint8_t byte = Byte();
        // One byte carries two choices, object in the remainder and through in the quotient. If
        // kObjectCount were 4, byte 9 would give object 1 and quotient 2, which becomes through 2
        // for kRegisterObject but 0 without memory.
        decoded.object = byte % kObjectCount;
        // Without memory the object is never a null pointer: that call
        // allocates nothing.
        decoded.through = (byte / kObjectCount) % (decoded.step == Step::kRegisterObject ? 3 : 2);
        break;
    }
    case Step::kUnregisterObject:
        decoded.pick = Byte();
        decoded.key = Byte() % kKeyCount;
        break;
    case Step::kQueryObject:
        decoded.pick = Byte();
        decoded.key = Byte() % kKeyCount;
        decoded.flag = Byte() & 1;
        break;
    case Step::kRegistryCount:
    case Step::kSnapshot:
        decoded.pick = Byte();
        break;
    case Step::kAdvise:
        decoded.pick = Byte();
        // One value more than there are keys: the result may equal kKeyCount, which is no index
        // into kKeys and must be told apart before any lookup.
        decoded.key = Byte() % (kKeyCount + 1);
        decoded.sink = Byte() % kSinkCount;
        break;
    case Step::kUnadvise:
        decoded.sink = Byte() % kSinkCount;
        break;
    }
    return decoded;
}

} // namespace qebfuzz
