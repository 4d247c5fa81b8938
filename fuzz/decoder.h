// SPDX-License-Identifier: MIT
// What the bytes of a fuzz input mean. First one byte per fuzz object: how
// it misbehaves and which key its call-backs use. Then steps: one byte that
// names the step (Step, modulo its number of values), followed by the
// step's argument bytes, which depend on the step alone (and, for a
// registry QueryInterface, on its own first argument byte). Past the end
// every byte reads 0.
#ifndef QEB_FUZZ_DECODER_H
#define QEB_FUZZ_DECODER_H

#include "qeb.h"

#include <cstddef>
#include <cstdint>

namespace qebfuzz {

// The key pool, in ascending registry order: the all-zero key, keys that
// differ in a single byte, high bits in every field, and Data4 halves that
// sort as little-endian words (01 00 00 00 before 00 01 00 00).
extern const GUID kKeys[];
const int kKeyCount = 14;

// A second interface of the fuzz objects.
extern const GUID IID_ISecond;

const int kObjectCount = 6;

// How an object misbehaves, within the rules. The re-entrant ones call
// GetQEB and then one registry operation on the key they probe; they do it
// only when no such call-back is already running, so that call-backs do
// not chain forever. An object registered under the key it probes looks
// itself up, or removes or adds itself, from inside the registry's call;
// one whose AddRef registers under the key it is being registered under
// takes that key from under the registration.
enum class Behaviour {
    kPlain,
    kFailingQueryInterface, // every QueryInterface stores null, E_NOINTERFACE
    kReleaseQueries,        // each Release: QueryObject(probe), release what came
    kReleaseUnregisters,    // each Release: UnregisterObject(probe)
    kQueryRegisters,        // each QueryInterface: RegisterObject(probe, self)
    kQueryUnregisters,      // each QueryInterface: UnregisterObject(probe)
    kQueryQueries,          // each QueryInterface: QueryObject(probe), release what came
    kAddRefRegisters,       // each AddRef: RegisterObject(probe, the next object)
    kAddRefUnregisters,     // each AddRef: UnregisterObject(probe)
    kAddRefQueries,         // each AddRef: QueryObject(probe), release what came
    kCount
};

struct ObjectSetup {
    Behaviour behaviour;
    int probe; // index into kKeys
};

// The steps, each a call or a short sequence of calls at the module's
// boundary. The harness (harness.cpp) says what each one does.
enum class Step {
    kInitialize,
    kFinalize,
    kGetQEB,
    kRegistryAddRefOrRelease,
    kRegistryQueryInterface,
    kRegisterObject,
    kUnregisterObject,
    kQueryObject,
    kObjectAddRefOrRelease,
    kInitializeThenFinalize,
    kFinalizeTwice,
    kRegistryCount,
    kInitializeWithoutMemory,
    kRegisterObjectWithoutMemory,
    kUnloadAndReload,
    kAdvise,   // a sink advised on a held registry, for one key or all
    kUnadvise, // an advised sink unadvised
    kSnapshot, // a snapshot of a held registry, compared and released
    kCount
};

// The sinks a fuzz input advises; each behaves by its index (harness.cpp).
const int kSinkCount = 4;

// What a registry QueryInterface asks for.
enum class Query {
    kIQEB,
    kIUnknown,
    kOther,          // an identifier the registry does not know
    kOneByteAway,    // IID_IQEB or IID_IUnknown with one byte changed
    kNullOutPointer, // iid below, a null out pointer
};

// A step with its arguments. Only those the step takes are set.
struct DecodedStep {
    Step step = Step::kInitialize;
    // Which of the pointers the host holds (of the kind the step uses):
    // the harness takes it modulo the number it holds.
    int pick = 0;
    // GetQEB, QueryObject: a null pointer instead of an address.
    // The AddRefOrRelease steps: Release rather than AddRef.
    bool flag = false;
    int key = 0;     // index into kKeys
    int object = 0;  // which fuzz object
    int through = 0; // 0: its IUnknown, 1: its second interface, 2: a null pointer
    int sink = 0;    // which sink; key kKeyCount: advised for every key
    Query query = Query::kIQEB;
    GUID iid = {}; // the identifier asked for by a registry QueryInterface
};

class Decoder {
public:
    Decoder(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    // The setup of the next object; call kObjectCount times, first.
    ObjectSetup NextObject();
    // True once every byte has been read.
    bool Done() const { return m_position >= m_size; }
    DecodedStep NextStep();

private:
    uint8_t Byte() { return m_position < m_size ? m_data[m_position++] : 0; }

    const uint8_t *m_data;
    size_t m_size;
    size_t m_position = 0;
};

} // namespace qebfuzz

#endif // QEB_FUZZ_DECODER_H
