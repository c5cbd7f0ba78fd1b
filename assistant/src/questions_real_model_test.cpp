// Questions over the library with real text-embedding models (those
// models/testing/fetch_test_models.py brings down into
// $TAMSU_TEST_MODELS_DIR: the program's own granite-embedding model in
// bytes, as a user downloads it, and all-MiniLM-L6-v2): twenty sealed
// meetings of distinct topics, and for at least eighteen of twenty
// questions the meeting the question is about is among the first three
// sources.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/assistant/questions.hpp"
#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/embeddings/embedder.hpp"
#include "tamsu/embeddings/model_dir.hpp"
#include "tamsu/testing/test_models.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;

// The id does three jobs: it names the session, it is the session's title, and it is the value
// that citations are compared with. It must therefore differ from topic to topic, or two meetings
// would share one session and a hit could not be told from a miss. The pointers refer to string
// literals, so nothing here owns or frees text.
struct Topic {
  const char* id;
  const char* transcript;
  const char* question;
};

// Each meeting a few turns on one subject; each question mostly in other
// words than the meeting's, with at most one of its nouns, as a user who
// remembers the meeting asks.
const std::vector<Topic> kTopics = {
    {"budget",
     "Dana: The marketing budget for next quarter is cut by fifteen percent. Lee: Then we drop "
     "the trade show and keep the online ads. Dana: Finance wants the revised spreadsheet by "
     "Friday.",
     "How much money will we spend on advertising next quarter?"},
    {"hiring",
     "Sam: We interviewed four candidates for the backend engineer role. Ana: The second one "
     "did best on the coding exercise. Sam: Let us send her an offer letter this week.",
     "Which job applicant are we making an offer to?"},
    {"outage",
     "Ravi: The database went down at three in the morning because the disk filled up. Kim: We "
     "restored service after two hours. Ravi: We need alerts on free disk space.",
     "What caused the database outage overnight?"},
    {"office",
     "Mia: The lease on the downtown office ends in June. Tom: The new building near the "
     "station has more desks and a bigger kitchen. Mia: Movers are booked for the last weekend.",
     "When are we relocating to the new workplace?"},
    {"security",
     "Eve: Everyone must turn on two-factor authentication by the end of the month. Joe: The "
     "phishing test caught twelve people clicking the fake link. Eve: Training is mandatory.",
     "What are the new rules for protecting our accounts from attackers?"},
    {"holiday",
     "Zoe: The company party is on December the nineteenth at the Italian restaurant. Ian: "
     "Remember the gift exchange limit is twenty dollars. Zoe: Partners are welcome.",
     "Which restaurant hosts the holiday party?"},
    {"mobile",
     "Kai: The iPhone app crashes when users rotate the screen on the checkout page. Lin: The "
     "Android version is fine. Kai: We ship a fix in the next app store release.",
     "Why does our phone application keep closing unexpectedly?"},
    {"pricing",
     "Ben: We raise the premium plan from ten to twelve dollars a month. Amy: Existing "
     "subscribers keep the old price for a year. Ben: The pricing page changes on Monday.",
     "How much will the subscription cost customers after the change?"},
    {"supplier",
     "Olga: Our packaging supplier in Poland is late with three shipments. Raj: The backup "
     "vendor can deliver cardboard boxes within a week. Olga: Sign a short contract with them.",
     "Which vendor is delaying deliveries of boxes?"},
    {"training",
     "Nia: New hires spend their first week shadowing the support team. Leo: The onboarding "
     "handbook is out of date. Nia: HR will rewrite it and add a checklist for managers.",
     "How do we welcome new employees in their first days?"},
    {"legal",
     "Ada: The customer contract needs a data processing agreement under GDPR. Max: Our "
     "lawyer will review the liability clause. Ada: We cannot sign before that review.",
     "What must the lawyer review before we sign the contract?"},
    {"garden",
     "Pia: The rooftop garden needs new soil and tomato seedlings in spring. Ned: The "
     "watering system leaks near the benches. Pia: Volunteers meet on Saturday mornings.",
     "What is planned for the plants on the roof?"},
    {"travel",
     "Ivy: Flights to the Lisbon conference are booked for the sales team. Roy: The hotel is "
     "a short walk from the venue. Ivy: Keep receipts for taxis and meals to claim expenses.",
     "How do staff get reimbursed for trip costs to Portugal?"},
    {"carbon",
     "Uma: Our emissions report shows most carbon comes from the data centres. Wes: We can "
     "switch to a provider running on renewable energy. Uma: The board wants a target by 2030.",
     "What is our plan for reducing environmental impact?"},
    {"accessibility",
     "Gus: Screen reader users cannot reach the search button with the keyboard. Fay: The "
     "colour contrast on the forms is too low too. Gus: We fix both before the audit.",
     "What problems do blind and visually impaired visitors have on our website?"},
    {"parking",
     "Hal: The parking garage under the building closes for repairs in May. Joy: Staff can "
     "use the public lot two streets away. Hal: The company pays for bicycle racks instead.",
     "Where should employees leave their cars during construction?"},
    {"translation",
     "Sol: The German and Japanese versions of the manual are missing chapter four. Bea: The "
     "translation agency quoted two weeks. Sol: Release the English edition first.",
     "Which language editions of the user guide are incomplete?"},
    {"coffee",
     "Dex: The espresso machine in the kitchen broke again. Ria: Facilities ordered a new "
     "grinder and oat milk. Dex: Until then there is instant coffee and tea.",
     "What happened to the drinks equipment in the break room?"},
    {"survey",
     "Ola: The employee engagement survey had a response rate of eighty percent. Tim: People "
     "want more flexible working hours. Ola: Managers present results to their teams.",
     "What did staff say in the feedback questionnaire?"},
    {"backup",
     "Vic: Nightly backups of the file server are copied to another region. Meg: The restore "
     "drill last week took forty minutes. Vic: We should test restores every quarter.",
     "How long did it take to recover data in the disaster recovery exercise?"},
};

// The parameter is the name of a model's folder under "search" in the test models directory. The
// fixture holds no state: each run builds its own profile and slot, so one model never searches an
// index the other one built.
class QuestionsOnARealModel : public ::testing::TestWithParam<const char*> {};

TEST_P(QuestionsOnARealModel, TheMeetingAQuestionIsAboutIsAmongTheFirstThreeSources) {
  const fs::path cache = tamsu::testing::test_models_dir();
  // With no models directory the path is left empty on purpose. Joining onto an empty path would
  // give the relative "search/granite", which would be looked up in whatever directory the test
  // happens to run from.
  const fs::path dir = cache.empty() ? fs::path() : cache / "search" / GetParam();
  if (dir.empty() || !embeddings::check_model_files(dir)) {
    // The skip returns from the test body, so a machine without the models reports a skipped test
    // and not a failed one, and nothing below runs without model files.
    GTEST_SKIP() << "no real search model (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
  auto loaded = embeddings::load_embedding_model(dir);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The embedder is moved out of the load result and shared. Both lambdas below capture the
  // pointer by value, so the model lives as long as any function the slot still holds.
  auto model = std::make_shared<embeddings::TextEmbedder>(std::move(*loaded));
  // This loader cannot fail: a model that did not load has already ended the test above. Should
  // the slot ask again, it gets another function around the same embedder, with no second read of
  // the model files.
  EmbeddingModelSlot slot([model]() -> std::expected<EmbedTexts, embeddings::EmbedError> {
    return [model](std::span<const std::string> texts) {
      return embeddings::embed_texts(*model, texts);
    };
  });
  testing::AssistantProfile profile;
  for (const Topic& topic : kTopics) {
    // The whole meeting becomes one line under a single timestamp, with its speaker turns run
    // together and no blank line between them.
    testing::SessionSpec spec =
        testing::with_transcript(fmt::format("[00:00:05] {}\n", topic.transcript));
    spec.title = topic.id;
    profile.session(topic.id, spec);
  }
  int found = 0;
  std::string missed;
  for (const Topic& topic : kTopics) {
    // Indexing is lazy, so the first question embeds all the meetings and the later ones reuse
    // those indexes. The 8 counts passages, not meetings: several may come from one session, so
    // fewer than three distinct sources can remain.
    auto result = search_transcript_index(profile.context(), slot, topic.question, 8);
    ASSERT_TRUE(result) << result.error().text;
    // A meeting left out of the index could never be found, so this separates an indexing fault
    // from a poor ranking. It does not stop the loop.
    EXPECT_EQ(result->indexed_sessions, kTopics.size());
    std::vector<std::string> sources;
    // Citations arrive with the best score first, so keeping each session at its first appearance
    // ranks meetings by their best passage. For example, budget, pricing, budget, supplier, carbon
    // becomes budget, pricing, supplier, carbon; after the cut to three, a question about carbon
    // counts as missed.
    for (const auto& citation : result->citations) {
      if (std::find(sources.begin(), sources.end(), citation.session_id) == sources.end())
        sources.push_back(citation.session_id);
    }
    // The size check matters: resizing a shorter list would pad it with empty names, which would
    // then show up in the report of misses.
    if (sources.size() > 3) sources.resize(3);
    if (std::find(sources.begin(), sources.end(), topic.id) != sources.end()) {
      ++found;
    } else {
      // A miss is only noted here, so one run lists every failed question with the sources it got
      // instead.
      missed += fmt::format("\n  {} -> {}", topic.question, fmt::join(sources, ", "));
    }
  }
  // Goes into the test report even on a pass, so a slide from 20 to 18 can be seen before the test
  // fails.
  RecordProperty("found", found);
  // The limit is a fixed count, not a share of the topics: 18 passes and 17 fails, and it has to
  // be reconsidered when topics are added or removed.
  EXPECT_GE(found, 18) << "questions whose meeting was not among the first three:" << missed;
}

INSTANTIATE_TEST_SUITE_P(RealModels, QuestionsOnARealModel, ::testing::Values("granite", "minilm"),
                         [](const ::testing::TestParamInfo<const char*>& model) {
                           // Ends the test's name in "granite" or "minilm" in place of an index.
                           // GoogleTest accepts only letters, digits and underscores here, so a
                           // folder name with a hyphen could not be passed through unchanged.
                           return std::string(model.param);
                         });

}  // namespace
}  // namespace tamsu::assistant
