#include "support/connect_frames.hpp"
#include "support/test_env.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/frame_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <optional>
#include <thread>

namespace plexa::ui::views::connect {
namespace {

using nlohmann::json;
using state::UiCommand;
using test::ConnectFrames;

json orven_template(const std::string& name) {
  return {{"template_name", name}, {"device", "Corvana"}, {"template", "orven"}, {"channels", {"Fp1", "Fp2"}},
          {"reference", "Fpz"},    {"ground", "Fpz"},     {"srate", 250}};
}

// A synthetic template of two channels, edited from the Synthetic tab through "edit:gen_alpha".
json alpha_template() {
  return {{"template_name", "Alpha"}, {"device", "random"},     {"port", "gen_alpha"},
          {"channels", {"Fz", "Cz"}}, {"active", {true, true}}, {"functions", {"sin", "sin"}},
          {"frequency", {10, 10}},    {"amplitude", {5, 5}},    {"phase", {0, 0}}};
}

// Opens the editor of `synth` (an alpha_template()) and drags its first frequency 80 pixels to the
// right, the button still held; the pointer's place, none when the editor or the field was not drawn.
std::optional<ImVec2> hold_frequency_drag(ConnectFrames& f, const json& synth) {
  state::write_state(f.backend.state)->set_all_templates({{"Alpha", synth}});
  f.page.subtab = ConnectSubTab::SyntheticData;
  f.frame();
  if (!f.click("edit:gen_alpha")) return std::nullopt;
  f.frame();
  if (!test::probed().contains("freq:0")) return std::nullopt;
  ImVec2 c = test::probed().at("freq:0").centre();
  f.frame(c, false);
  f.frame(c, true);
  for (int dx = 1; dx <= 80; ++dx) f.frame(ImVec2(c.x + static_cast<float>(dx), c.y), true);
  return ImVec2(c.x + 80, c.y);
}

// Types `name` into the open editor's Create field and clicks Save As New: the template of the one
// create it sent, none when a control was not drawn or the click sent anything else.
std::optional<json> save_as_new(ConnectFrames& f, const std::string& name) {
  if (!f.click("new_template_name")) return std::nullopt;
  f.type(name);
  if (!f.click("save_as_new")) return std::nullopt;
  auto cmds = f.drain();
  auto* c = cmds.size() == 1 ? cmds[0].get_if<UiCommand::CreateTemplate>() : nullptr;
  return c ? std::optional(c->template_) : std::nullopt;
}

TEST(ConnectFrame, ImpedanceConnectSendsTheModeAndMarksThePort) {
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}, {"CV TASKA 7F00", state::Clock::now(), false}};
    g->set_all_templates({{"template_orven", orven_template("template_orven")}});
  }
  f.frame();
  ASSERT_TRUE(f.click("mode:CV ORVEN 0A1B:Impedance"));
  ASSERT_TRUE(f.click("action:CV ORVEN 0A1B"));
  auto cmds = f.drain();
  ASSERT_EQ(cmds.size(), 1u);
  auto* c = cmds[0].get_if<UiCommand::ConnectDevice>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, "CV ORVEN 0A1B");
  EXPECT_EQ(c->template_name, "template_orven");
  EXPECT_EQ(c->device_type, "Corvana");
  EXPECT_EQ(c->mode, state::ConnectMode::Impedance);
  EXPECT_FALSE(c->digital_input);
  EXPECT_EQ(state::read_state(f.backend.state)->connection.pending_connection, "CV ORVEN 0A1B");

  // While that connect is pending, the other device's button does nothing.
  f.frame();
  ASSERT_TRUE(f.click("action:CV TASKA 7F00"));
  EXPECT_TRUE(f.drain().empty());
}

TEST(ConnectFrame, ReleasingPortQueuesInsteadOfSending) {
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}};
    g->connection.stopping_ports.insert("CV ORVEN 0A1B");
  }
  f.frame();
  ASSERT_TRUE(f.click("action:CV ORVEN 0A1B"));
  EXPECT_TRUE(f.drain().empty());
  auto g = state::read_state(f.backend.state);
  ASSERT_TRUE(g->connection.queued_connect);
  EXPECT_EQ(g->connection.queued_connect->port, "CV ORVEN 0A1B");
  EXPECT_FALSE(g->connection.pending_connection);
}

TEST(ConnectFrame, EyeButtonAppendsToTheToggleQueueAndDisconnectSends) {
  ConnectFrames f;
  state::write_state(f.backend.state)->set_devices_info(json{{"SYNTH-1", {{"name", "Synth"}, {"is_connected", true}}}});
  f.frame();
  ASSERT_TRUE(f.click("eye:SYNTH-1"));
  auto* q = f.shell.temp().get(toggle_queue_id());
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, std::vector<std::string>{"SYNTH-1"});
  EXPECT_TRUE(f.drain().empty());
  ASSERT_TRUE(f.click("action:SYNTH-1"));
  auto cmds = f.drain();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_TRUE(cmds[0].get_if<UiCommand::DisconnectDevice>());
  EXPECT_EQ(cmds[0].get_if<UiCommand::DisconnectDevice>()->port, "SYNTH-1");
}

TEST(ConnectFrame, SaveAsNewCreatesTheTemplateAndOpeningSendsNoUpdate) {
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}};
    // Missing reference/ground and an srate off the list: shown normalised, never sent for it.
    json t = orven_template("template_orven");
    t.erase("reference");
    t.erase("ground");
    t["srate"] = 300;
    g->set_all_templates({{"template_orven", t}});
  }
  f.frame();
  ASSERT_TRUE(f.click("chip:CV ORVEN 0A1B"));
  ASSERT_TRUE(f.click("menu:duplicate"));
  for (int i = 0; i < 3; ++i) f.frame();
  EXPECT_TRUE(f.drain().empty());  // opening the editor sends nothing
  auto created = save_as_new(f, "sleep");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["template_name"], "template_orven_sleep");
  EXPECT_EQ((*created)["srate"], 300);  // a copy as stored, not normalised
  auto g = state::read_state(f.backend.state);
  EXPECT_TRUE(g->all_templates().contains("template_orven_sleep"));
  EXPECT_EQ(g->selected_templates.at("CV ORVEN 0A1B"), "template_orven_sleep");
}

TEST(ConnectFrame, ReadOnlyTemplateIsNeverSentForUpdate) {
  // A click on the disabled table changes nothing.
  {
    ConnectFrames f;
    {
      auto g = state::write_state(f.backend.state);
      g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}};
      json t = orven_template("template_orven");
      t["templateReadOnly"] = true;
      t.erase("reference");
      g->set_all_templates({{"template_orven", t}});
    }
    f.frame();
    ASSERT_TRUE(f.click("chip:CV ORVEN 0A1B"));
    ASSERT_TRUE(f.click("menu:duplicate"));
    for (int i = 0; i < 5; ++i) f.frame();
    EXPECT_TRUE(f.drain().empty());
    // An edit of its table is refused: nothing sent, the stored copy unchanged.
    const json before = state::read_state(f.backend.state)->all_templates().at("template_orven");
    ASSERT_TRUE(f.click("active:0"));
    for (int i = 0; i < 5; ++i) f.frame();
    EXPECT_TRUE(f.drain().empty());
    EXPECT_EQ(state::read_state(f.backend.state)->all_templates().at("template_orven"), before);
  }
  // A drag under way when the template turns read-only (a re-fetch brought the flag) ends on the
  // disabled table: the toolkit still commits it there, and the editor refuses to send it.
  ConnectFrames f;
  json synth = alpha_template();
  auto at = hold_frequency_drag(f, synth);
  ASSERT_TRUE(at);
  synth["templateReadOnly"] = true;
  state::write_state(f.backend.state)->set_all_templates({{"Alpha", synth}});
  f.frame(*at, true);
  f.frame(*at, false);
  f.frame();
  f.frame();
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(state::read_state(f.backend.state)->all_templates().at("Alpha"), synth);
}

TEST(ConnectFrame, SaveAsNewOfAReadOnlyTemplateCopiesEveryMember) {
  ConnectFrames f;
  json t = orven_template("template_orven");
  t["templateReadOnly"] = true;
  t["backend_flag"] = {{"kept", 1}};
  {
    auto g = state::write_state(f.backend.state);
    g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}};
    g->set_all_templates({{"template_orven", t}});
  }
  f.frame();
  ASSERT_TRUE(f.click("chip:CV ORVEN 0A1B"));
  ASSERT_TRUE(f.click("menu:duplicate"));
  for (int i = 0; i < 3; ++i) f.frame();
  auto created = save_as_new(f, "night");
  ASSERT_TRUE(created);
  json want = t;
  want["template_name"] = "template_orven_night";
  EXPECT_EQ(*created, want);
  // The built-in itself is untouched, and nothing was sent for it.
  EXPECT_EQ(state::read_state(f.backend.state)->all_templates().at("template_orven"), t);
}

TEST(ConnectFrame, OfflineAndSubTabsDrawWithoutCommandsBeyondTheLslRefresh) {
  ConnectFrames f;
  state::write_state(f.backend.state)->connection.is_connected = false;
  f.frame();
  EXPECT_TRUE(f.drain().empty());
  state::write_state(f.backend.state)->connection.is_connected = true;
  f.page.subtab = ConnectSubTab::NetworkLsl;
  state::write_state(f.backend.state)->set_lsl_streams({json{{"name", "EEG"}, {"uid", "u1"}}, json("bad")});
  f.frame();
  f.frame();
  auto cmds = f.drain();
  ASSERT_EQ(cmds.size(), 1u);  // one refresh, not one per frame
  EXPECT_TRUE(cmds[0].get_if<UiCommand::RefreshLslStreams>());
  ASSERT_TRUE(f.click("action:u1"));
  cmds = f.drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].get_if<UiCommand::ConnectDevice>()->template_name, "template_lsl");
  // The lines are rebuilt at most every 250 ms; wait for the next rebuild.
  f.page.subtab = ConnectSubTab::SyntheticData;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < end) {
    f.frame();
    lines = state::read_state(f.backend.state)->view_state;
    if (!lines.empty() && lines[0] == "tab: Synthetic") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "tab: Synthetic");
  EXPECT_EQ(lines[1], "connected devices: 0");
}

// Titles of the windows the last frame drew whose title starts with `prefix`.
std::vector<std::string> window_titles(std::string_view prefix) {
  std::vector<std::string> out;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (w->WasActive && !(w->Flags & ImGuiWindowFlags_ChildWindow) && std::string_view(w->Name).starts_with(prefix)) {
      std::string_view n(w->Name);
      out.emplace_back(n.substr(0, n.find("###")));
    }
  return out;
}

TEST(ConnectFrame, AWindowClosesWithItsDeviceAndStaysClosedWhenItReturns) {
  ConnectFrames f;
  const std::string gone = "CV TASKA 7F00";
  auto devices = [&](bool with_taska) {
    auto g = state::write_state(f.backend.state);
    g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}};
    if (with_taska) g->bt_scan.devices.push_back({gone, state::Clock::now(), false});
  };
  devices(true);
  {
    json taska = orven_template("template_taska");
    taska["template"] = "taska";
    state::write_state(f.backend.state)
        ->set_all_templates({{"template_orven", orven_template("template_orven")}, {"template_taska", taska}});
  }
  f.frame();
  ASSERT_TRUE(f.click("chip:" + gone));
  ASSERT_TRUE(f.click("menu:duplicate"));
  f.frame();
  ASSERT_EQ(window_titles("Edit Template: "), std::vector<std::string>{"Edit Template: template_taska"});

  devices(false);
  f.frame();
  f.frame();
  EXPECT_TRUE(window_titles("Edit Template: ").empty());

  devices(true);
  for (int i = 0; i < 3; ++i) f.frame();
  EXPECT_TRUE(test::probed().contains("chip:" + gone));
  EXPECT_TRUE(window_titles("Edit Template: ").empty()) << "the window came back on its own";
  EXPECT_TRUE(f.drain().empty());

  // Opened again by the user, it shows again.
  ASSERT_TRUE(f.click("chip:" + gone));
  ASSERT_TRUE(f.click("menu:duplicate"));
  f.frame();
  EXPECT_EQ(window_titles("Edit Template: ").size(), 1u);
}

TEST(ConnectFrame, EditorTitleNamesThePickedTemplate) {
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    g->bt_scan.devices = {{"CV ORVEN 0A1B", state::Clock::now(), false}};
    g->set_all_templates({{"template_orven", orven_template("template_orven")},
                          {"template_orven_sleep", orven_template("template_orven_sleep")}});
  }
  f.frame();
  ASSERT_TRUE(f.click("chip:CV ORVEN 0A1B"));
  ASSERT_TRUE(f.click("menu:duplicate"));
  f.frame();
  EXPECT_EQ(window_titles("Edit Template: "), std::vector<std::string>{"Edit Template: template_orven"});
  state::write_state(f.backend.state)->selected_templates["CV ORVEN 0A1B"] = "template_orven_sleep";
  f.frame();
  f.frame();
  // The title bar shows the picked template (the toolkit keeps a window's first name internally).
  EXPECT_TRUE(test::probed().contains("window:Edit Template: template_orven_sleep"));
  EXPECT_FALSE(test::probed().contains("window:Edit Template: template_orven"));
}

TEST(ConnectFrame, DraggingAValueIsOneEditSentOnRelease) {
  ConnectFrames f;
  auto at = hold_frequency_drag(f, alpha_template());
  ASSERT_TRUE(at);
  EXPECT_TRUE(f.drain().empty()) << "nothing is sent while the value is being dragged";
  EXPECT_EQ(state::read_state(f.backend.state)->all_templates().at("Alpha")["frequency"], json({10, 10}));
  f.frame(*at, false);
  f.frame();
  f.frame();
  auto cmds = f.drain();
  ASSERT_EQ(cmds.size(), 1u);
  auto* u = cmds[0].get_if<UiCommand::UpdateTemplate>();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->template_name, "Alpha");
  const auto freq = u->template_["frequency"];
  EXPECT_GT(freq[0].get<int>(), 10 + 40);  // most of the 80 pixels, past the drag threshold
  EXPECT_EQ(freq[1], 10);
  EXPECT_EQ(state::read_state(f.backend.state)->all_templates().at("Alpha")["frequency"], freq);
}

// Vertices of the Connect page with n scan results and n LSL streams, once the lists have settled.
int page_vertices(std::size_t n, ConnectSubTab tab) {
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    std::vector<json> streams;
    for (std::size_t i = 0; i < n; ++i) {
      g->bt_scan.devices.push_back({fmt::format("CV ORVEN {:04}", i), state::Clock::now(), false});
      streams.push_back(json{{"name", fmt::format("EEG {}", i)},
                             {"uid", fmt::format("u{}", i)},
                             {"type", "EEG"},
                             {"channels_count", 8},
                             {"srate", 250}});
    }
    g->set_lsl_streams(std::move(streams));
    g->set_all_templates({{"template_orven", orven_template("template_orven")}});
  }
  f.page.subtab = tab;
  for (int i = 0; i < 3; ++i) f.frame();
  return ImGui::GetIO().MetricsRenderVertices;
}

// Long lists draw the rows in view only: ten times the rows costs about the same to draw.
TEST(ConnectFrame, LongScanListsDrawOnlyTheRowsInView) {
  for (auto tab : {ConnectSubTab::Corvana, ConnectSubTab::NetworkLsl}) {
    SCOPED_TRACE(to_string(tab));
    const int few = page_vertices(30, tab), many = page_vertices(300, tab);
    EXPECT_GT(few, 0);
    EXPECT_LT(many, few + few / 2) << few << " vertices with 30 rows, " << many << " with 300";
  }
}

TEST(ConnectFrame, AWindowStaysOpenWhileItsCardIsScrolledOutOfView) {
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    for (int i = 0; i < 40; ++i)
      g->bt_scan.devices.push_back({fmt::format("CV ORVEN {:04}", i), state::Clock::now(), false});
    g->set_all_templates({{"template_orven", orven_template("template_orven")}});
  }
  f.frame();
  ASSERT_TRUE(f.click("chip:CV ORVEN 0000"));
  ASSERT_TRUE(f.click("menu:duplicate"));
  f.frame();
  ASSERT_EQ(window_titles("Edit Template: ").size(), 1u);
  // Scroll the rows' list to its end: the first card leaves the view, its window stays.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find("##rows") != std::string_view::npos) ImGui::SetScrollY(w, w->ScrollMax.y);
  for (int i = 0; i < 3; ++i) f.frame();
  EXPECT_FALSE(test::probed().contains("chip:CV ORVEN 0000"));
  EXPECT_EQ(window_titles("Edit Template: ").size(), 1u);
}

// One frame of the card of a connected source alone.
void connected_card_frame(ConnectFrames& f, const std::string& port, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
  test::probed().clear();
  test::page_frame("main", ImGui::GetIO().DisplaySize, mouse, down, [&] {
    ui::views::FrameContext ctx{f.shell, f.theme_, f.palette_, f.backend, f.route};
    device_card::CardArgs a;
    a.display_name = port;
    a.connected = true;
    a.source_id = port;
    a.action_label = "Disconnect";
    device_card::show_with_action_label(ctx, a);
  });
}

TEST(ConnectFrame, AFirmwareErrorOffersRetryOnlyWithAnUpdateOnOffer) {
  const std::string port = "CV ORVEN 0A1B";
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "offered" : "nothing offered");
    ConnectFrames f;
    {
      auto g = state::write_state(f.backend.state);
      g->firmware_state.errors[port] = "DFU target not found";
      if (offered) g->firmware_state.available[port] = {"1.0.0", "1.2.0", "orven", port, true};
    }
    auto frame = [&](ImVec2 mouse = ImVec2(-1, -1), bool down = false) { connected_card_frame(f, port, mouse, down); };
    frame();
    EXPECT_EQ(test::probed().contains("fw_retry:" + port), offered);
    EXPECT_EQ(test::probed().contains("fw_error:" + port), !offered);
    if (!offered) continue;
    ImVec2 c = test::probed().at("fw_retry:" + port).centre();
    frame(c);
    frame(c, true);
    frame(c);
    frame();
    EXPECT_EQ(window_titles("Firmware Update"), std::vector<std::string>{"Firmware Update"});
  }
}

// An update asked for that got no answer may be running: the cell says so instead of offering a second.
TEST(ConnectFrame, AnUpdateThatMayBeUnderWayIsSaidWhereTheButtonWas) {
  const std::string port = "CV ORVEN 0A1B";
  ConnectFrames f;
  {
    auto g = state::write_state(f.backend.state);
    g->firmware_state.available[port] = {"1.0.0", "1.2.0", "orven", port, true};
  }
  auto frame = [&] { connected_card_frame(f, port); };
  frame();
  EXPECT_FALSE(test::probed().contains("fw_under_way:" + port));
  {
    auto g = state::write_state(f.backend.state);
    g->firmware_state.tracks.push_back(
        {port, port, "1.0.0", "1.2.0", state::FirmwareTrackState::transferring(), state::Clock::now()});
  }
  frame();
  EXPECT_TRUE(test::probed().contains("fw_under_way:" + port));
}

}  // namespace
}  // namespace plexa::ui::views::connect
