// SPDX-License-Identifier: MIT
// A plugin built in the helpers' checked mode, with default visibility, so
// that the checked mode's own functions must keep themselves to this file:
// its list is not the program's, though the two build the same templates.
#include "helpers/checked_widget.h"

namespace {

// Raw references, which nothing releases at unload: the plugin's leak.
qebtest::IWidget *kept[8];
int keptCount = 0;

// A global pointer, released at unload before the list is reported.
qeb::Ptr<qebtest::Widget> global;

} // namespace

extern "C" QEB_EXPORT void QEB_CALL KeepWidgets(int count, IUnknown **made)
{
    if (!global)
        global = qeb::Create<qebtest::Widget>();
    if (count == 0) {
        while (keptCount > 0)
            kept[--keptCount]->Release();
    }
    for (int i = 0; i < count && keptCount < 8; ++i) {
        qebtest::Widget *widget = qeb::Create<qebtest::Widget>().Detach();
        kept[keptCount++] = widget;
        made[i] = widget->Identity();
    }
}
