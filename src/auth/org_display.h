// How an organisation is named to people: its proper name when it has one, else a
// readable form of its id ("org_acme_labs_x1" shows as "Acme Labs").
#pragma once

#include <string>
#include <string_view>

namespace auth {

// The lower-case form begins with "org_".
bool LooksLikeOrgID(std::string_view s);
// "org_acme_labs_x1" -> "Acme Labs" (the random tail dropped); empty when the id is not
// of that form.
std::string HumanizeOrgID(std::string_view id);
// "big-co_x" -> "Big Co X".
std::string TitleizeSlug(std::string_view s);
// The name unless it looks like an id, else the humanised id, else the name, else the id.
std::string DisplayOrgName(std::string_view name, std::string_view id);

}  // namespace auth
