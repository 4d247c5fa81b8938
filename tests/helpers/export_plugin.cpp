// SPDX-License-Identifier: MIT
// A plugin in C++ with qeb.hpp, built with hidden visibility: QEB_EXPORT
// makes StartPlugin its one export, though the component's class, its
// templates and their inline functions are all defined here.
#include "qeb.hpp"

// {3C6F0B2E-71A4-4D95-8E12-6B0D4F7A9C02}
QEB_DEFINE_GUID(KEY_ExportPluginCpp, 0x3C6F0B2E, 0x71A4, 0x4D95, 0x8E, 0x12, 0x6B, 0x0D, 0x4F, 0x7A, 0x9C, 0x02);

namespace {

class Service final : public qeb::Implements<IUnknown> {
};

} // namespace

// Functions and data of external linkage that are not marked: not exported.
int g_exportPluginStarts = 0;
int ExportPluginStarts() { return ++g_exportPluginStarts; }

extern "C" QEB_EXPORT HRESULT QEB_CALL StartPlugin(IQEB *registry)
{
    ExportPluginStarts();
    qeb::Ptr<Service> service = qeb::Create<Service>();
    if (!service)
        return E_OUTOFMEMORY;
    return qeb::RegisterObject(registry, KEY_ExportPluginCpp, service);
}
