/*
 * NUSLEEP waits through the sleeper SetSleeper installed, or through sleep_for when none is
 * installed; it copies the sleeper under the lock and calls the copy unlocked, so a slow sleeper
 * never blocks SetSleeper.
 */
#include "host/nu_sleep.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {
std::mutex g_lock;
Sleeper g_sleeper;
}  // namespace

void NUSLEEP(unsigned int milliseconds) {
    Sleeper current;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        current = g_sleeper;
    }
    if (current) {
        current(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

Sleeper SetSleeper(Sleeper sleeper) {
    std::lock_guard<std::mutex> guard(g_lock);
    Sleeper previous = std::move(g_sleeper);
    g_sleeper = std::move(sleeper);
    return previous;
}
