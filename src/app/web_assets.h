#pragma once

#include <span>
#include <string_view>

// A file of the dashboard, embedded into the binary at build time from web/
// (and Chart.js from the system), so the page needs nothing from outside.
struct WebAsset {
    std::string_view path;  // as requested: "/", "/dashboard.js", ...
    std::string_view content_type;
    std::string_view body;
};

std::span<const WebAsset> web_assets();
