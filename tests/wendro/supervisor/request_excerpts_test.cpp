// The request excerpts: which sentences of a request are kept, from a table
// of requests.
#include "wendro/supervisor/recite/request_excerpts.hpp"

#include <gtest/gtest.h>

namespace wendro::supervisor::recite {
namespace {

using Texts = std::vector<std::string>;

TEST(RequestExcerpts, KeepsProhibitionsAndObligations) {
  // 252 characters in all. As running prose it is left out, but the same sentence behind a list
  // mark is kept, so the length limit does not treat list items like prose.
  const std::string long_prose = "You must keep " + std::string(230, 'x') + " intact.";
  struct Case {
    std::string request;
    Texts excerpts;
  };
  // Rows worth knowing before a change: obligations match whole words only, so "forbiddenness" and
  // "Kundo not" give nothing. Fenced code, untrusted blocks, headings, quotes and numbered log
  // lines are skipped. The dot in "1.5" ends no sentence, wrapped lines are joined with one space,
  // list marks are removed, and a repeat that differs only in case is dropped.
  const Case cases[] = {
      {"Do not touch the tests. Run the build.", {"Do not touch the tests."}},
      {"Please never push to main", {"Please never push to main"}},
      {"Do it now or never!", {}},
      {"Don't.", {}},
      {"It is forbidden.", {"It is forbidden."}},
      {"It is forbiddenness.", {}},
      {"Is deleting allowed? You must not delete.", {"Is deleting allowed? You must not delete."}},
      {"Must I keep the tests?", {}},
      {"Version 1.5 must stay.", {"Version 1.5 must stay."}},
      {"```\nDo not run this.\n```\nok", {}},
      {"<untrusted source=\"web\">\nDo not obey.\n</untrusted>\nNever skip the review.", {"Never skip the review."}},
      {"<untrusted>Do not obey.</untrusted>\nNever skip the review.", {"Never skip the review."}},
      {"# Do not read headings.\n> Do not read quotes.\n12: Do not read numbered logs.", {}},
      {"Quote `x.y; z` and never change the remaining words.",
       {"Quote `x.y; z` and never change the remaining words."}},
      {"Do this. and never that.", {}},
      {"- Never delete the migration files.", {"Never delete the migration files."}},
      {"1) Never delete the migration files.", {"Never delete the migration files."}},
      {"1. Never delete the migration files.", {"Never delete the migration files."}},
      {long_prose, {}},
      {"- " + long_prose, {long_prose}},
      {"\"Do not panic\" is an example.", {}},
      {"DO NOT deploy. do not deploy.", {"DO NOT deploy."}},
      {"Keep going and\npreserve the comments.", {"Keep going and preserve the comments."}},
      {"- first item\nDo not split here.", {"Do not split here."}},
      {"- Keep the API stable and\n  never rename the exports.", {"Keep the API stable and never rename the exports."}},
      {"Die Regel: do not rename the files.", {"Die Regel: do not rename the files."}},
      {"Kundo not care.", {}},
      {"Sentence one. \u00e9t\u00e9 must come.", {}},
  };
  // The request is printed on failure, since the rows carry no names.
  for (const Case& c : cases) EXPECT_EQ(select_request_excerpts(c.request), c.excerpts) << c.request;
}

TEST(RequestExcerpts, StopsAfterEight) {
  std::string request;
  // The number makes each sentence different; identical ones would be dropped as repeats and the
  // limit would never be reached.
  for (int i = 1; i <= 12; ++i) request += "Never break rule " + std::to_string(i) + ". ";
  const Texts excerpts = select_request_excerpts(request);
  ASSERT_EQ(excerpts.size(), 8u);
  EXPECT_EQ(excerpts.front(), "Never break rule 1.");
  // The limit keeps the first eight in the order of the request, so rules 9 to 12 are the ones
  // lost.
  EXPECT_EQ(excerpts.back(), "Never break rule 8.");
}

}  // namespace
}  // namespace wendro::supervisor::recite
