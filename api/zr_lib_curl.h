#pragma once
// Our HTTP client over libcurl (one object per request). Filled in with the transport.

class ZRLibCurl {
public:
    ZRLibCurl() = default;
    ~ZRLibCurl() = default;
};
