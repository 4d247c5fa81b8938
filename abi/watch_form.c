/* SPDX-License-Identifier: MIT */
/*
 * The interfaces added in 1.1 (IQEBWatch, IQEBSink, IQEBSnapshot) in the
 * header's C form, with their tables. No export of the module reaches them
 * (they come from QueryInterface), so scripts/abi.sh builds this file into
 * a small shared object whose one export takes them, and compares its
 * description with its baseline; abi/watch_form.cpp does the same for the
 * C++ form.
 */
#include "qeb.h"

QEB_EXPORT void qeb_abi_watch_c_form(IQEBWatch *watch, IQEBWatchVtbl *watchTable, IQEBSink *sink,
                                     IQEBSinkVtbl *sinkTable, IQEBSnapshot *snapshot,
                                     IQEBSnapshotVtbl *snapshotTable);

void qeb_abi_watch_c_form(IQEBWatch *watch, IQEBWatchVtbl *watchTable, IQEBSink *sink, IQEBSinkVtbl *sinkTable,
                          IQEBSnapshot *snapshot, IQEBSnapshotVtbl *snapshotTable)
{
    (void)watch;
    (void)watchTable;
    (void)sink;
    (void)sinkTable;
    (void)snapshot;
    (void)snapshotTable;
}
