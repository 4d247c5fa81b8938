// SPDX-License-Identifier: MIT
// Reports on registries still held at Finalize and at unload. They never
// wait for a registry's lock: what they read changes under the state lock.
#include "checked/checked.h"

namespace qeb {
namespace checked {

// Plain names: read by tools/gdb/qeb.py.
RegistryLink *g_pLiveRegistries = nullptr;
unsigned long g_finalizedRegistries = 0;

RegistryState *LiveRegistry(const IQEB *iqeb) noexcept
{
    for (RegistryLink *link = g_pLiveRegistries; link; link = link->m_pNext)
        if (link->m_pState->m_parts.iqeb == iqeb)
            return platform::AtomicRead(link->m_pState->m_parts.object->m_lDestroying) ? nullptr : link->m_pState;
    return nullptr;
}

namespace {

// "registry 0x... (IQEB 0x...) held by N references, M entries: {key} 0x..., ...;
// S sinks advised: 0x... (table 0x... in FILE), ...;
// taken and not given back by: FILE (GetQEB g, AddRef a, Release r), ..."
void Describe(Line &line, const RegistryState &registry, long references)
{
    const RegistryParts &parts = registry.m_parts;
    long entries = 0;
    parts.forEachEntry(
        parts.registry, [](const GUID &, IUnknown *, const ObjectNote &, void *count) { ++*static_cast<long *>(count); },
        &entries);
    line << "registry ";
    line.Address(parts.registry) << " (IQEB ";
    line.Address(parts.iqeb) << ") held by ";
    line.Number(references) << (references == 1 ? " reference, " : " references, ");
    line.Number(entries) << (entries == 1 ? " entry" : " entries");
    struct Text {
        Line &line;
        const char *separator;
    } text{line, ": "};
    parts.forEachEntry(
        parts.registry,
        [](const GUID &key, IUnknown *object, const ObjectNote &, void *context) {
            Text &text = *static_cast<Text *>(context);
            text.line << text.separator;
            text.line.Key(key) << " ";
            text.line.Address(object);
            text.separator = ", ";
        },
        &text);
    long sinks = 0;
    parts.forEachSink(
        parts.registry,
        [](const void *, const ObjectNote &, unsigned long, void *count) { ++*static_cast<long *>(count); }, &sinks);
    if (sinks > 0) {
        line << "; ";
        line.Number(sinks) << (sinks == 1 ? " sink advised" : " sinks advised");
        text.separator = ": ";
        parts.forEachSink(
            parts.registry,
            [](const void *sink, const ObjectNote &note, unsigned long, void *context) {
                Text &text = *static_cast<Text *>(context);
                text.line << text.separator;
                text.line.Address(sink) << " (table ";
                text.line.Address(note.table);
                text.line << (note.holder ? " in " : ", in no loaded file") << (note.holder ? note.holder->name : "")
                          << ")";
                text.separator = ", ";
            },
            &text);
    }
    const char *separator = "; taken and not given back by: ";
    long attributed = 0;
    const CallerCounts &callers = parts.object->m_callers;
    for (int i = 0; i <= CallerCounts::kRows; ++i) {
        const CallerCounts::Row &row = callers.rows[i];
        const long kept = row.getQEB + row.addRef - row.release;
        if ((i < callers.used || i == CallerCounts::kRows) && kept > 0) {
            line << separator << (row.file ? row.file->name : "other files") << " (GetQEB ";
            line.Number(row.getQEB) << ", AddRef ";
            line.Number(row.addRef) << ", Release ";
            line.Number(row.release) << ")";
            separator = ", ";
            attributed += kept;
        }
    }
    // Fork child: parent threads caught between counting a call and its
    // change of the count.
    if (registry.m_fromParent && references > attributed) {
        line << separator << "a thread of the parent (";
        line.Number(references - attributed) << (references - attributed == 1 ? " reference)" : " references)");
    }
}

// Under the state lock; callers: references the reporter holds itself.
void Report(RegistryState &registry, const char *when, const char *what, long callers)
{
    // Only the file: a report calls nothing, and a stored object may be gone
    // by the end of the process.
    const RegistryParts &parts = registry.m_parts;
    parts.forEachEntry(
        parts.registry,
        [](const GUID &key, IUnknown *object, const ObjectNote &note, void *when) {
            RequireLoaded(object, note, key, static_cast<const char *>(when));
        },
        const_cast<char *>(when));
    parts.forEachSink(
        parts.registry,
        [](const void *sink, const ObjectNote &note, unsigned long cookie, void *when) {
            RequireSinkLoaded(sink, note, cookie, static_cast<const char *>(when));
        },
        const_cast<char *>(when));
    const long others = platform::AtomicRead(*parts.count) - platform::AtomicRead(registry.m_lOwnReferences) - callers;
    if (others <= 0)
        return;
    Line line;
    line << what;
    Describe(line, registry, others);
    line.Write();
}

} // namespace

RegistryLink::RegistryLink(CQEB *registry, RegistryState *state, const IQEB *iqeb, const IQEBWatch *watch) noexcept
    : m_pRegistry(registry), m_pState(state), m_pPrevious(nullptr), m_pNext(nullptr)
{
    const char *const start = reinterpret_cast<const char *>(registry);
    g_iqebOffset.store(reinterpret_cast<const char *>(iqeb) - start, std::memory_order_relaxed);
    g_watchOffset.store(reinterpret_cast<const char *>(watch) - start, std::memory_order_relaxed);
    platform::LockGuard guard(Locks().state);
    RegistryLink **end = &g_pLiveRegistries;
    while (*end) {
        m_pPrevious = *end;
        end = &(*end)->m_pNext;
    }
    *end = this;
}

void RegistryLink::Unlink() noexcept
{
    platform::LockGuard guard(Locks().state);
    if (!m_pPrevious && g_pLiveRegistries != this)
        return; // unlinked already
    (m_pPrevious ? m_pPrevious->m_pNext : g_pLiveRegistries) = m_pNext;
    if (m_pNext)
        m_pNext->m_pPrevious = m_pPrevious;
    m_pPrevious = m_pNext = nullptr;
}

RegistryLink::~RegistryLink() { Unlink(); }

void NoteFinalized(bool finalizing) noexcept
{
    if (finalizing)
        ++g_finalizedRegistries;
}

void ReportHeldAtFinalize(IQEB *iqeb) noexcept
{
    // One released too often is gone: its trap reports instead.
    platform::LockGuard guard(Locks().state);
    if (RegistryState *registry = LiveRegistry(iqeb))
        Report(*registry, "Finalize", "Finalize left ", 1);
}

bool IsLive(const IQEB *iqeb) noexcept
{
    platform::LockGuard guard(Locks().state);
    return LiveRegistry(iqeb) != nullptr;
}

void ReportHeldAtUnload() noexcept
{
    // A listed registry cannot go meanwhile: its destruction unlinks it first.
    {
        platform::LockGuard guard(Locks().state);
        for (RegistryLink *link = g_pLiveRegistries; link; link = link->m_pNext)
            if (!platform::AtomicRead(link->m_pState->m_parts.object->m_lDestroying))
                Report(*link->m_pState, "unload", "unload left ", 0);
    }
    DeleteSlots();
}

} // namespace checked
} // namespace qeb
