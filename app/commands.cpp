#include "app/commands.hpp"

#include "vd-core/format/tables.hpp"
#include "vd-core/util/json.hpp"

namespace vd::app {

std::string subject_list() {
    std::string out = "[";
    for (std::size_t i = 0; i < format::SUBJECT_NAMES.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += util::dump_compact(Json(std::string(format::SUBJECT_NAMES[i])));
    }
    out += ']';
    return out;
}

}  // namespace vd::app
