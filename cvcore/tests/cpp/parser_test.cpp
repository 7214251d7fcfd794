// Stream packets from the independent Python encoder, decoded by the packet handler.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core_state.hpp"
#include "manager.hpp"

namespace {

// Replays packets from the CVCORE_VECTORS text file through cv::HandleStreamPacket and compares
// what comes out with the rows stored beside them. loadVectors turns the file into cases, and
// StreamFixture builds a manager by hand, feeds it packets and collects rows through the chunk
// callback. Rows short of a full chunk stay in the manager, so a flush has to come before any
// comparison of rows. The parameterized test runs each loaded case, while the tests after it pick
// cases by name to check chunk sizes, dropped packets and a free made inside the callback.
struct VectorCase {
  std::string name;
  int model = 0, mode = 0, digital = 0, chunk = 25, rate = 6;
  std::vector<uint16_t> enabled;
  std::vector<std::pair<uint16_t, uint8_t>> gains;
  std::vector<std::string> packets;
  std::vector<std::vector<double>> rows;
  uint32_t next = 0;
};

// "-" stands for an empty packet. Otherwise two digits make one byte, so "0a1f" gives 0x0a, 0x1f;
// a lone last digit is ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string unhex(const std::string& h) {
  if (h == "-") return {};
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A case is stored only at its "end" line, so one without it is lost. Unknown keys are skipped,
// and a file that cannot be opened gives an empty list, not an error.
std::vector<VectorCase> loadVectors() {
  std::ifstream in(CVCORE_VECTORS);
  std::vector<VectorCase> cases;
  std::string line;
  VectorCase c;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string key;
    ss >> key;
    if (key == "case") {
      // Starts from the defaults again, so that lists and settings of the previous case do not
      // leak into this one.
      c = VectorCase{};
      ss >> c.name;
    } else if (key == "model") {
      ss >> c.model;
    } else if (key == "mode") {
      std::string k;
      // k swallows the word in front of each later number: the order of the numbers counts, the
      // words are not checked.
      ss >> c.mode >> k >> c.digital >> k >> c.chunk >> k >> c.rate;
    } else if (key == "enabled") {
      int id;
      while (ss >> id) c.enabled.push_back(static_cast<uint16_t>(id));
    } else if (key == "gains") {
      std::string g;
      while (ss >> g) {
        auto colon = g.find(':');
        // "3:24" becomes channel 3 with gain 24.
        c.gains.emplace_back(std::stoi(g.substr(0, colon)), std::stoi(g.substr(colon + 1)));
      }
    } else if (key == "packet") {
      std::string h;
      ss >> h;
      c.packets.push_back(unhex(h));
    } else if (key == "row") {
      std::vector<double> r;
      std::string v;
      while (ss >> v) r.push_back(std::stod(v));
      c.rows.push_back(r);
    } else if (key == "next") {
      ss >> c.next;
    } else if (key == "end") {
      cases.push_back(c);
    }
  }
  return cases;
}

// A manager set up as a stream start leaves it, with no transport behind it.
struct StreamFixture {
  cv::EEGManInstance* m;
  std::vector<std::vector<double>> rows;
  std::vector<uint16_t> chunkSizes;

  explicit StreamFixture(const VectorCase& c) {
    m = new cv::EEGManInstance();
    m->dropGuard = std::make_shared<cv::EEGManInstance::DropGuard>();
    m->dropGuard->manager = m;
    m->timeSync = std::make_shared<cv::TimeSync>();
    m->features = cv::featuresForModel(static_cast<uint8_t>(c.model));
    m->electrodeCount = static_cast<int32_t>(m->features->electrodeCount());
    m->enabledChannels = {c.enabled.begin(), c.enabled.end()};
    for (auto& [ch, g] : c.gains) m->streamGains[ch] = g;
    m->streamImpedanceMode = static_cast<uint8_t>(c.mode);
    m->streamRateCode = static_cast<uint8_t>(c.rate);
    m->digitalInputOn = static_cast<uint8_t>(c.digital);
    m->chunkSize = static_cast<size_t>(c.chunk);
    cv::BuildStreamLayout(m);
    m->lastValues.assign(static_cast<size_t>(m->electrodeCount), 0);
    // The slot keeps this address, so the fixture must stay where it was built, not be copied or
    // moved.
    m->chunkSlot.replace(&StreamFixture::onChunk, this);
  }
  // The manager came from plain new, not cv_eeg_manager_new, so it is deleted here directly.
  ~StreamFixture() {
    m->freeChunkColumns();
    delete m;
  }

  // Turns the columns into rows: columns[c] points to n values whose type is columnTypes[c], and
  // each is widened to double to compare with the file.
  static void onChunk(const void* const* columns, uint16_t n, void* ud) {
    auto* self = static_cast<StreamFixture*>(ud);
    self->chunkSizes.push_back(n);
    for (uint16_t r = 0; r < n; ++r) {
      std::vector<double> row;
      for (size_t c = 0; c < self->m->columnTypes.size(); ++c) {
        switch (self->m->columnTypes[c]) {
          case CV_DATA_UINT8: row.push_back(static_cast<const uint8_t*>(columns[c])[r]); break;
          case CV_DATA_INT64: row.push_back(static_cast<double>(static_cast<const int64_t*>(columns[c])[r])); break;
          case CV_DATA_DOUBLE: row.push_back(static_cast<const double*>(columns[c])[r]); break;
          default: row.push_back(static_cast<const float*>(columns[c])[r]); break;
        }
      }
      self->rows.push_back(row);
    }
  }

  void feed(const std::string& p) { cv::HandleStreamPacket(m, p); }
  // Hands over the rows left below a full chunk, under the settings lock; with none left, no
  // callback runs.
  void flush() {
    std::lock_guard<std::recursive_mutex> lock(m->settingsMutex);
    if (m->chunkRows > 0) cv::ProcessParsedData(m, static_cast<uint16_t>(m->chunkRows));
  }
};

class PacketVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(PacketVectors, DecodesAsEncoded) {
  const VectorCase& c = GetParam();
  StreamFixture f(c);
  for (auto& p : c.packets) f.feed(p);
  f.flush();
  // Sizes are asserted before indexing, since a short result would otherwise be read past its end.
  ASSERT_EQ(f.rows.size(), c.rows.size());
  for (size_t r = 0; r < c.rows.size(); ++r) {
    ASSERT_EQ(f.rows[r].size(), c.rows[r].size()) << "row " << r;
    for (size_t k = 0; k < c.rows[r].size(); ++k) {
      // For float columns the tolerance grows with values above 1: 250 allows 2.5e-4, 0.1 still
      // allows 1e-6.
      double want = c.rows[r][k], got = f.rows[r][k];
      // Motion columns are single precision; electrodes are doubles computed alike.
      double tol = f.m->columnTypes[k] == CV_DATA_FLOAT32 ? 1e-6 * std::max(1.0, std::fabs(want)) : 1e-9;
      EXPECT_NEAR(got, want, tol) << "row " << r << " column " << k << " (channel " << f.m->columnChannels[k] << ")";
    }
  }
  EXPECT_EQ(f.m->nextSample, c.next);
}

// The case name becomes the test name, so names in the file must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Encoder, PacketVectors, ::testing::ValuesIn(loadVectors()),
                         [](const auto& info) { return info.param.name; });

// Catches a missing or truncated vector file, which loadVectors itself does not report.
TEST(PacketVectorsFile, HasCases) { EXPECT_GE(loadVectors().size(), 15u); }

VectorCase caseNamed(const std::string& name) {
  for (auto& c : loadVectors())
    if (c.name == name) return c;
  throw std::runtime_error("no vector case " + name);
}

TEST(ChunkDelivery, ChunksOfConfiguredSizeThenPartialRest) {
  StreamFixture f(caseNamed("gap_filled"));  // 40 rows in chunks of 7
  for (auto& p : caseNamed("gap_filled").packets) f.feed(p);
  f.flush();
  // 5 full chunks carry 35 of the 40 rows; the flush delivers the last 5.
  EXPECT_EQ(f.chunkSizes, (std::vector<uint16_t>{7, 7, 7, 7, 7, 5}));
}

TEST(ChunkDelivery, DroppedPacketsAreCountedNotDelivered) {
  auto c = caseNamed("went_back_dropped");
  StreamFixture f(c);
  for (auto& p : c.packets) f.feed(p);
  EXPECT_EQ(f.m->droppedPackets, 1u);
}

// A chunk callback that frees the manager stops the rest of the packet and the release waits
// for the handler to return.
struct FreeInCallback {
  static inline int calls = 0;
  static void onChunk(const void* const*, uint16_t, void* ud) {
    ++calls;
    cv_eeg_manager_free(static_cast<cv_eeg_manager*>(ud));
    cv_eeg_manager_free(static_cast<cv_eeg_manager*>(ud));  // second free is refused, not repeated
  }
};

TEST(ChunkDelivery, FreeFromInsideTheChunkCallback) {
  auto c = caseNamed("gap_filled");
  // Made through the C interface, unlike in StreamFixture, because the callback frees it by its
  // handle.
  cv_eeg_manager* h = cv_eeg_manager_new();
  auto* m = cv::M(h);
  m->features = cv::featuresForModel(0);
  m->electrodeCount = 8;
  m->enabledChannels = {c.enabled.begin(), c.enabled.end()};
  m->chunkSize = 4;
  cv::BuildStreamLayout(m);
  cv_eeg_manager_set_callback_chunk(h, &FreeInCallback::onChunk, h);
  size_t before = cv::core::liveManagers().load();
  FreeInCallback::calls = 0;
  cv::HandleStreamPacket(m, c.packets[0]);  // 10 samples: the first chunk of 4 frees the manager
  // 10 samples would fill two chunks of 4, so a single call shows that the rest of the packet was
  // abandoned.
  EXPECT_EQ(FreeInCallback::calls, 1);
  // The manager is gone once the handler has returned, so h and m must not be used from here on.
  EXPECT_EQ(cv::core::liveManagers().load(), before - 1);
}

}  // namespace
