#include "app/sources_ready.hpp"

#include "app/service.hpp"
#include "vd-core/upload/client.hpp"
#include "vd-core/util/json.hpp"

namespace vd::app {

std::string sources_ready_json(const SourcesReady& ready) {
    Json out = Json::object();
    out["shopify"] = ready.shopify;
    out["etsy"] = ready.etsy;
    return util::dump_compact(out);
}

SourcesReady sources_ready(std::string_view base_url) {
    const upload::ApiClient client = upload::new_api_client(base_url, "");
    SourcesReady ready;
    ready.shopify = upload::probe_service_path(client, "/shopify/connect");
    ready.etsy = upload::probe_service_path(client, "/etsy/connect");
    return ready;
}

SourcesReady sources_ready() {
    return sources_ready(gateway_url());
}

}  // namespace vd::app
