// SPDX-License-Identifier: MIT
// Which sanitizer the tests are built with, for tests that must size or set up their runs for it.
#pragma once

#if defined(__has_feature)
#define QUEN_HAS_FEATURE(x) __has_feature(x)
#else
#define QUEN_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || QUEN_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || QUEN_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
