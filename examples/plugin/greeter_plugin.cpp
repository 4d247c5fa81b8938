// SPDX-License-Identifier: MIT
// The greeter plugin: a library of its own that a host loads beside the qeb
// module. StartPlugin registers two greeters with the host's registry, one
// written in C++ with qeb.hpp (here) and one written in C (c_greeter.c);
// StopPlugin unregisters them. The two are marked QEB_EXPORT and are the
// plugin's only exports: it is built with hidden visibility.
#include "greeter_parts.h"

#include "qeb.hpp"

#include <atomic>
#include <string>

QEB_INTERFACE_ID(IGreeter, IID_IGreeter);

namespace {

// Called from any number of threads at once: the greeting is made in the
// call's own storage, and the only shared state is an atomic count.
class Greeter final : public qeb::Implements<IGreeter> {
public:
    explicit Greeter(std::string salutation) : m_salutation(std::move(salutation)) {}

    HRESULT STDMETHODCALLTYPE Greet(const char *name, char *buffer, ULONG size, ULONG *pLength) noexcept override
    {
        if (!name)
            return E_POINTER;
        // Building the string may throw std::bad_alloc; CallSafely turns it
        // into E_OUTOFMEMORY at the boundary.
        return qeb::CallSafely([&] {
            const std::string greeting = m_salutation + ", " + name + "!";
            ++m_greetings;
            return CopyGreeting(greeting.c_str(), static_cast<ULONG>(greeting.size()), buffer, size, pLength);
        });
    }

    HRESULT STDMETHODCALLTYPE GetGreetingCount(ULONG *pCount) noexcept override
    {
        if (!pCount)
            return E_POINTER;
        *pCount = m_greetings;
        return S_OK;
    }

private:
    const std::string m_salutation;
    std::atomic<ULONG> m_greetings{0};
};

// Registers object under key; S_OK, S_FALSE if the key is taken, or the
// failure.
HRESULT Publish(IQEB *registry, const GUID &key, const qeb::Ptr<IGreeter> &object)
{
    if (!object)
        return E_OUTOFMEMORY;
    return qeb::RegisterObject(registry, key, object);
}

} // namespace

extern "C" QEB_EXPORT HRESULT QEB_CALL StartPlugin(IQEB *registry)
{
    if (!registry)
        return E_POINTER;
    // Each Ptr holds the reference its object was born with and releases it
    // on return: from then on the registry's reference keeps the object.
    qeb::Ptr<IGreeter> greeter = qeb::Create<Greeter>("Hello");
    qeb::Ptr<IGreeter> cGreeter;
    CreateCGreeter(cGreeter.Put());

    HRESULT hr = Publish(registry, KEY_Greeter, greeter);
    if (hr != S_OK)
        return hr;
    hr = Publish(registry, KEY_CGreeter, cGreeter);
    if (hr != S_OK)
        qeb::UnregisterObject(registry, KEY_Greeter); // all or nothing
    return hr;
}

extern "C" QEB_EXPORT HRESULT QEB_CALL StopPlugin(IQEB *registry)
{
    if (!registry)
        return E_POINTER;
    const HRESULT first = registry->UnregisterObject(KEY_Greeter);
    const HRESULT second = registry->UnregisterObject(KEY_CGreeter);
    return first == S_OK || second == S_OK ? S_OK : S_FALSE;
}
