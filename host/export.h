#pragma once
// The host layer builds as its own shared library (standing in for the framework's
// libraries), so its interface is exported while the plug-in hides everything but zrso_*.
#define ZRSO_HOST_API __attribute__((visibility("default")))
