// Probes of the platform that screens and services consult before they call into platform services.
#pragma once

// The environment variable that the test harness sets; its presence means the program runs under test.
inline constexpr char kTestModeVariable[] = "QUILVARET_UNDER_TEST";

// True when the program runs under the test harness: tones, ringer, maps and other platform calls are
// skipped.
bool underTest();
// True on an arm64 Android build; never on the desktop.
bool isArm64();
