// SPDX-License-Identifier: MIT
// QEB_TEST_TSAN and QEB_TEST_ASAN: defined when the tests are built with
// ThreadSanitizer or AddressSanitizer, under gcc or clang.
#ifndef QEB_TESTS_SANITIZERS_H
#define QEB_TESTS_SANITIZERS_H

#if defined(__SANITIZE_THREAD__)
#define QEB_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEB_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QEB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_TEST_ASAN 1
#endif
#endif

#endif // QEB_TESTS_SANITIZERS_H
