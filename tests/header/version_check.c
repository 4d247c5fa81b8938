/* SPDX-License-Identifier: MIT */
/* The header's version macros equal the project's version in
 * CMakeLists.txt, which tests/CMakeLists.txt passes in as
 * QEB_PROJECT_VERSION_*, and QEB_VERSION combines them as one comparable
 * number that the preprocessor can test. */
#include "qeb.h"

#if QEB_VERSION_MAJOR != QEB_PROJECT_VERSION_MAJOR || QEB_VERSION_MINOR != QEB_PROJECT_VERSION_MINOR || \
    QEB_VERSION_PATCH != QEB_PROJECT_VERSION_PATCH
#error "qeb.h's QEB_VERSION_MAJOR/MINOR/PATCH differ from the project version in CMakeLists.txt"
#endif

/* Two digits each for minor and patch, or QEB_VERSION stops comparing. */
#if QEB_VERSION_MINOR > 99 || QEB_VERSION_PATCH > 99
#error "QEB_VERSION_MINOR and QEB_VERSION_PATCH must stay below 100"
#endif

/* C wants a declaration in every translation unit. */
int qeb_version_check(void);

/* QEB_VERSION reads its parts where it is used, so the formula can be
 * tried on other versions here. */
#undef QEB_VERSION_MAJOR
#undef QEB_VERSION_MINOR
#undef QEB_VERSION_PATCH
#define QEB_VERSION_MAJOR 2
#define QEB_VERSION_MINOR 13
#define QEB_VERSION_PATCH 7
#if QEB_VERSION != 21307
#error "QEB_VERSION of 2.13.7 is not 21307"
#endif
#undef QEB_VERSION_MINOR
#undef QEB_VERSION_PATCH
#define QEB_VERSION_MINOR 0
#define QEB_VERSION_PATCH 99
#if QEB_VERSION != 20099
#error "QEB_VERSION of 2.0.99 is not 20099"
#endif
