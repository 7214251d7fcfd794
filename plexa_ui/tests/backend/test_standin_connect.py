"""The stand-in's Connect page behaviour (--connect-view), from a plain pyzmq REQ client."""
import json

import pytest

from test_standin import standin_peer, wait_for


@pytest.fixture
def cv(tmp_path):
    with standin_peer(tmp_path, tmp_path / "utils.json", "--autostart", "0", "--connect-view") as peer:
        yield peer


def ctx_of(cv):
    return cv["ask"]({"command": "get_runtime_context"})["data"]


def test_templates_of_every_family_and_their_edits(cv):
    fams = {f: cv["ask"]({"command": "get_templates", "device_type": f})["data"]["templates"]
            for f in ("Corvana", "random", "LSL", "File", "FileStream")}
    assert all(fams.values())
    assert any(t.get("templateReadOnly") for t in fams["Corvana"])
    assert {t["template_name"] for t in fams["Corvana"]} >= {"template_orven", "template_orven_sleep"}
    new = dict(fams["Corvana"][0], template_name="template_orven_x")
    assert cv["ask"]({"command": "create_template", "template": new})["command"] == "create_template"
    assert cv["ask"]({"command": "create_template", "template": new})["command"] == "error"
    assert cv["ask"]({"command": "update_template", "template_name": "template_orven_factory",
                      "template": new})["command"] == "error"
    assert cv["ask"]({"command": "delete_template", "template_name": "template_orven_x",
                      "device_type": "Corvana"})["command"] == "delete_template"
    names = {t["template_name"] for t in cv["ask"]({"command": "get_templates", "device_type": "Corvana"})
             ["data"]["templates"]}
    assert "template_orven_x" not in names


def test_connect_pending_modes_disconnect_and_errors(cv):
    bt = ctx_of(cv)["bt_scan"]["devices"]
    assert "CV ORVEN 0A1B" in [d["name"] for d in bt]
    cv["ask"]({"command": "connect_device", "port": "CV ORVEN 0A1B", "template_name": "template_orven",
               "device_type": "Corvana", "impedance_mode": True, "test_signal": False, "digital_input": False})
    assert ctx_of(cv)["pending_connections"] == ["CV ORVEN 0A1B"]
    wait_for(lambda: "CV ORVEN 0A1B" in ctx_of(cv)["devices_info"], what="the device to connect")
    c = ctx_of(cv)
    rec = c["devices_info"]["CV ORVEN 0A1B"]
    assert rec["channels_unit"][0] == "kOhm" and rec["is_connected"] is True
    assert "CV ORVEN 0A1B" not in [d["name"] for d in c["bt_scan"]["devices"]]
    assert c["bt_scan"]["paused"] is True
    cv["ask"]({"command": "disconnect_device", "port": "CV ORVEN 0A1B"})
    c = ctx_of(cv)
    assert "CV ORVEN 0A1B" not in c["devices_info"] and "CV ORVEN 0A1B" in c["stopping_devices"]
    wait_for(lambda: not ctx_of(cv)["stopping_devices"], what="the port to be released")

    cv["control"]({"connect_errors": {"lsl-eeg-1": "lsl_stream_missing"}})
    cv["ask"]({"command": "connect_device", "port": "lsl-eeg-1", "template_name": "template_lsl",
               "device_type": "LSL"})
    assert ctx_of(cv)["connection_errors"] == {"lsl-eeg-1": "lsl_stream_missing"}


def test_streams_include_malformed_ones_and_scan_results_come_and_go(cv):
    streams = cv["ask"]({"command": "get_lsl_streams"})["data"]["streams"]
    assert any(not isinstance(s, dict) or not str(s.get("uid", "")).strip() for s in streams)
    cv["control"]({"bt_devices": [{"name": "CV KORDA 1", "last_seen": 1}]})
    assert [d["name"] for d in ctx_of(cv)["bt_scan"]["devices"]] == ["CV KORDA 1"]
    cv["control"]({"bt_devices": []})
    assert ctx_of(cv)["bt_scan"]["devices"] == []


def test_firmware_progress_climbs_after_an_update(cv):
    cv["ask"]({"command": "firmware_update", "port": "P", "key": "PELVO"})
    seen = [ctx_of(cv)["firmware_progress"]["P"] for _ in range(6)]
    assert seen == sorted(seen) and seen[-1] == 100
    cv["control"]({"firmware_errors": {"P": "Battery low"}})
    assert ctx_of(cv)["firmware_errors"] == {"P": "Battery low"}


def test_request_log_holds_every_request(cv):
    cv["ask"]({"command": "get_lsl_streams"})
    lines = [json.loads(json.loads(l)["raw"]) for l in cv["log"].read_text().splitlines()]
    assert lines[-1] == {"command": "get_lsl_streams"}
