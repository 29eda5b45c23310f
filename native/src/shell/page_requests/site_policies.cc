#include "shell/page_requests/site_policies.h"

#include "shell/page_requests/official_origins.h"

namespace ew {

AutoplayRule autoplay_rule(std::string_view url, std::span<const std::string> official_origins) {
  return classify_page(url, official_origins) == PageKind::Official ? AutoplayRule::AllowWithSound
                                                                    : AutoplayRule::EngineDefault;
}

}  // namespace ew
