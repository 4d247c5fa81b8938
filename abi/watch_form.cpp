// SPDX-License-Identifier: MIT
// The interfaces added in 1.1 in the header's C++ form, with each
// function's place in its table: built by scripts/abi.sh into a small
// shared object whose one export takes them (see abi/watch_form.c).
#include "qeb.h"

extern "C" QEB_EXPORT void qeb_abi_watch_cpp_form(IQEBWatch *watch, IQEBSink *sink, IQEBSnapshot *snapshot);

void qeb_abi_watch_cpp_form(IQEBWatch *watch, IQEBSink *sink, IQEBSnapshot *snapshot)
{
    (void)watch;
    (void)sink;
    (void)snapshot;
}
