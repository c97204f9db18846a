// The checks of a request for a channel's verified tick: the company's website reduced to its host, and
// the first problem of the form as the owner filled it in. The tick is for businesses, so the e-mail
// address must be at the company's own website (or a subdomain of it).
#pragma once

#include <QString>
#include <optional>

#include "core/base/json.h"

namespace channel_tick {

// The example the form's hints and its website message give.
inline constexpr const char* kExampleSite = "northwind.co.uk";
inline constexpr const char* kExampleEmail = "hello@northwind.co.uk";

// The host of a typed web address, without a leading "www."; none when the text is not a usable address
// (no dot, or a final part that is not two or more letters).
std::optional<QString> siteHost(const QString& typed);

// The first problem of the form's texts as typed, or none.
std::optional<QString> tickProblem(const QString& companyName, const QString& country, const QString& email,
                                   const QString& companyNumber, const QString& website);

// The request's body: each text trimmed, the country in capitals.
Json tickForm(const QString& companyName, const QString& companyNumber, const QString& country,
              const QString& website, const QString& email);

}  // namespace channel_tick
