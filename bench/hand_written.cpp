// SPDX-License-Identifier: MIT
// The hand-written registry: what a host would write without the module.
#include "hand_written.h"

#include <cstring>
#include <new>

namespace qebbench {

// Maps GUID keys to objects and owns one reference to each stored object, taken on registration
// and dropped on removal or when the registry is destroyed. Map operations hold m_mutex, while the
// registry's own lifetime runs on the atomic m_count. The global functions publish one registry:
// initialize first, then each non-null get needs its own Release, and finalize drops only the
// creator's reference.
bool FieldwiseLess::operator()(const GUID &a, const GUID &b) const noexcept
{
    if (a.Data1 != b.Data1)
        return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2)
        return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3)
        return a.Data3 < b.Data3;
    // Copied out because Data4 is a byte array. On a little-endian machine 01 00 ... 00 therefore
    // sorts before 00 ... 00 01, unlike in memcmp, but the order is still consistent.
    uint64_t aTail, bTail;
    std::memcpy(&aTail, a.Data4, sizeof aTail);
    std::memcpy(&bTail, b.Data4, sizeof bTail);
    return aTail < bTail;
}

HandWrittenRegistry::~HandWrittenRegistry()
{
    for (auto &entry : m_entries)
        entry.second->Release();
}

HRESULT HandWrittenRegistry::RegisterObject(const GUID &key, IUnknown *object)
{
    if (!object)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    try {
        // One search; the node is allocated only for a new key.
        if (!m_entries.insert({key, object}).second)
            return S_FALSE;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    // Only a new entry takes a reference, so a duplicate key leaves both objects' counts
    // unchanged.
    object->AddRef();
    return S_OK;
}

HRESULT HandWrittenRegistry::UnregisterObject(const GUID &key)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const auto position = m_entries.find(key);
    if (position == m_entries.end())
        return S_FALSE;
    IUnknown *object = position->second;
    m_entries.erase(position);
    // The entry is already gone and the mutex is recursive, so a destructor run here may call back
    // into the registry.
    object->Release();
    return S_OK;
}

HRESULT HandWrittenRegistry::QueryObject(const GUID &key, IUnknown **found)
{
    if (!found)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const auto position = m_entries.find(key);
    if (position == m_entries.end())
        return E_FAIL;
    *found = position->second;
    // Still under the lock, so no concurrent removal can drop the last reference first.
    position->second->AddRef();
    return S_OK;
}

uint32_t HandWrittenRegistry::AddRef()
{
    return static_cast<uint32_t>(++m_count);
}

uint32_t HandWrittenRegistry::Release()
{
    // Kept in a local, since no member may be read after the delete.
    const int32_t count = --m_count;
    if (count == 0)
        delete this;
    return static_cast<uint32_t>(count);
}

size_t HandWrittenRegistry::Size()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_entries.size();
}

namespace {

HandWrittenRegistry *g_registry = nullptr;
std::recursive_mutex g_mutex;

} // namespace

void HandWrittenInitialize()
{
    if (!g_registry)
        g_registry = new HandWrittenRegistry;
}

HandWrittenRegistry *HandWrittenGet()
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    if (g_registry)
        g_registry->AddRef();
    return g_registry;
}

void HandWrittenFinalize()
{
    // Callers still holding a reference keep the registry alive past this point.
    HandWrittenRegistry *registry = g_registry;
    g_registry = nullptr;
    if (registry)
        registry->Release();
}

} // namespace qebbench
