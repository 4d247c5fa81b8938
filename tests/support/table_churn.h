// SPDX-License-Identifier: MIT
// A thread that registers and unregisters at random, until told to stop:
// the changes that the watching tests follow from other threads.
#ifndef QEB_TESTS_TABLE_CHURN_H
#define QEB_TESTS_TABLE_CHURN_H

#include "support/mock_object.h"

#include <atomic>
#include <deque>
#include <random>
#include <thread>

namespace qebtest {

// Key i + 1 (MakeGuid) takes objects[i] or loses it, at random from seed,
// until stop is set.
inline std::thread ChurnTable(IQEB *registry, std::deque<MockObject> &objects, const std::atomic<bool> &stop,
                              unsigned seed)
{
    return std::thread([registry, &objects, &stop, seed] {
        std::minstd_rand random(seed);
        while (!stop) {
            const size_t i = random() % objects.size();
            const GUID key = MakeGuid(static_cast<uint32_t>(i + 1));
            if (random() % 2)
                registry->RegisterObject(key, &objects[i]);
            else
                registry->UnregisterObject(key);
        }
    });
}

} // namespace qebtest

#endif // QEB_TESTS_TABLE_CHURN_H
