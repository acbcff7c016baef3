#pragma once
// GET /audio/devices and POST /audio/device: the device list and the saved device choice.

#include "local_api.h"

namespace kolmir::audio_routes {

http::Response list_devices(LocalApiService& api, const http::Request& request);
http::Response choose_device(LocalApiService& api, const http::Request& request);

}  // namespace kolmir::audio_routes
