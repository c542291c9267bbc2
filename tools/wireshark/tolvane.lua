-- Wireshark dissector for Tolvane traffic traces (pcapng written by
-- `tolvane-console --trace FILE.pcapng` or `tolvane --trace FILE.pcapng`).
--
-- Each packet is one request frame (outbound), the data block ahead of a
-- reply, a three-byte reply (both inbound), or a run of bytes that no request
-- accounts for. The trace writer names each inbound packet in its first
-- comment ("data of READ FILE", "reply to MOUNT", "unexpected bytes"); a
-- packet without one is taken as the answer to the request before it.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (one user) or
-- /usr/lib/<arch>/wireshark/plugins/ (everyone), or load it for one run:
--   wireshark -X lua_script:tolvane.lua trace.pcapng
--   tshark -r trace.pcapng -X lua_script:tolvane.lua -T fields -e tolvane.command

local tolvane = Proto("tolvane", "Tolvane serial protocol")

local commands = {
    [0x01] = "FORMAT", [0x02] = "OPEN FILE", [0x03] = "CLOSE FILE", [0x04] = "CREATE DIR",
    [0x05] = "CHANGE DIR", [0x06] = "READ FILE", [0x07] = "WRITE FILE", [0x08] = "SEEK",
    [0x09] = "RENAME", [0x0A] = "REMOVE", [0x0B] = "DIR", [0x0C] = "TELL",
    [0x21] = "USB WRITE ENABLE", [0x22] = "USB WRITE DISABLE", [0x23] = "USB CONNECT",
    [0x24] = "USB DISCONNECT", [0x25] = "CARD AVAILABLE", [0x26] = "CARD NOT AVAILABLE",
    [0x41] = "MOUNT", [0x42] = "UNMOUNT", [0x43] = "CARD STATUS",
    [0x61] = "DISPLAY INIT", [0x62] = "DISPLAY CLEAR", [0x64] = "DISPLAY WRITE",
    [0x65] = "DISPLAY ON/OFF", [0xA1] = "SET BAUD RATE", [0xA2] = "PING",
    [0xC1] = "PORT DIRECTION", [0xC2] = "PORT PULLUP", [0xC3] = "PORT READ INPUT",
    [0xC4] = "PORT WRITE OUTPUT", [0xFF] = "FIRMWARE VERSION",
}
local codes = {}
for code, name in pairs(commands) do codes[name] = code end

local f = {
    kind = ProtoField.string("tolvane.kind", "Packet"),
    command = ProtoField.string("tolvane.command", "Command"),
    code = ProtoField.uint8("tolvane.code", "Command code", base.HEX, commands),
    length = ProtoField.uint16("tolvane.length", "Total length"),
    field_length = ProtoField.uint16("tolvane.field_length", "Field length"),
    check = ProtoField.uint8("tolvane.check", "Check byte", base.HEX),
    check_ok = ProtoField.bool("tolvane.check_ok", "Check byte right"),
    handle = ProtoField.uint8("tolvane.handle", "Handle"),
    name = ProtoField.string("tolvane.name", "Name"),
    second_name = ProtoField.string("tolvane.second_name", "Second name"),
    label = ProtoField.string("tolvane.label", "Volume label"),
    mode = ProtoField.uint16("tolvane.mode", "Mode"),
    stamp = ProtoField.string("tolvane.stamp", "Date and time"),
    size = ProtoField.uint16("tolvane.size", "Size"),
    count = ProtoField.uint16("tolvane.count", "Count"),
    position = ProtoField.int32("tolvane.position", "Position"),
    data = ProtoField.bytes("tolvane.data", "Data"),
    data_length = ProtoField.uint32("tolvane.data_length", "Data length"),
    display_position = ProtoField.uint8("tolvane.display_position", "Display position"),
    text_length = ProtoField.uint8("tolvane.text_length", "Text length"),
    text = ProtoField.string("tolvane.text", "Text"),
    on = ProtoField.uint8("tolvane.on", "Display on", base.DEC, {[0] = "off", [1] = "on"}),
    baud = ProtoField.uint16("tolvane.baud", "Baud rate / 100"),
    value = ProtoField.uint16("tolvane.value", "Port value", base.DEC_HEX),
    lead = ProtoField.uint8("tolvane.lead", "Lead byte", base.HEX),
    status = ProtoField.uint8("tolvane.status", "Status", base.HEX),
    reply = ProtoField.string("tolvane.reply", "Reply"),
    card_status = ProtoField.uint8("tolvane.card_status", "Card status", base.HEX),
    card_inserted = ProtoField.bool("tolvane.card_status.inserted", "Card inserted", 8, nil, 0x01),
    card_protected = ProtoField.bool("tolvane.card_status.write_protected", "Write-protected", 8, nil, 0x02),
    card_mounted = ProtoField.bool("tolvane.card_status.mounted", "Mounted", 8, nil, 0x04),
    input = ProtoField.uint16("tolvane.input", "Input value", base.DEC_HEX),
    version = ProtoField.string("tolvane.version", "Firmware version"),
    entries = ProtoField.uint16("tolvane.entries", "Directory entries"),
    entry = ProtoField.string("tolvane.entry", "Entry"),
    entry_attr = ProtoField.uint8("tolvane.entry.attributes", "Attributes", base.HEX),
    entry_size = ProtoField.uint32("tolvane.entry.size", "File size"),
}
tolvane.fields = f

local e_bad_check = ProtoExpert.new("tolvane.bad_check", "Check byte wrong", expert.group.CHECKSUM, expert.severity.WARN)
local e_refused = ProtoExpert.new("tolvane.refused", "Device refused the command", expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_malformed = ProtoExpert.new("tolvane.malformed", "Frame does not fit its command", expert.group.MALFORMED, expert.severity.WARN)
tolvane.experts = {e_bad_check, e_refused, e_malformed}

local frame_comment = Field.new("frame.comment")

-- What each packet is, worked out in the first, in-order pass and kept for
-- later ones: {kind = "request"|"data"|"reply"|"unexpected", code = n}.
local packets = {}
local last_request = nil

local function text_of(range)
    local s = {}
    local b = range:bytes()
    for i = 0, b:len() - 1 do
        local c = b:get_index(i)
        if c >= 0x20 and c < 0x7F then s[#s + 1] = string.char(c) else s[#s + 1] = string.format("\\x%02X", c) end
    end
    return table.concat(s)
end

local function stamp_of(range)
    return string.format("%04u-%02u-%02u %02u:%02u:%02u", range(5, 2):le_uint(), range(4, 1):uint(),
        range(3, 1):uint(), range(2, 1):uint(), range(1, 1):uint(), range(0, 1):uint())
end

-- Field sizes of each request with parameters; 0 is a field of any length.
local layouts = {
    [0x02] = {1, 11, 1, 7}, [0x03] = {1, 7}, [0x04] = {11, 7}, [0x05] = {11}, [0x06] = {1, 2, 2},
    [0x07] = {1, 2, 2, 0}, [0x08] = {1, 4, 2}, [0x09] = {11, 11, 7}, [0x0A] = {11}, [0x0C] = {1},
    [0x64] = {1, 1, 0}, [0x65] = {1}, [0xA1] = {2}, [0xC1] = {2}, [0xC2] = {2}, [0xC4] = {2},
}

-- The parameter fields between offset 3 and the check byte, or nil.
local function split_fields(tvb, last)
    local fields, pos = {}, 3
    while pos < last do
        if last - pos < 2 then return nil end
        local n = tvb(pos, 2):le_uint()
        if last - pos - 2 < n then return nil end
        fields[#fields + 1] = {len = tvb(pos, 2), value = n > 0 and tvb(pos + 2, n) or nil, n = n}
        pos = pos + 2 + n
    end
    return fields
end

local function fits(code, fields)
    local layout = layouts[code] or {}
    if #fields ~= #layout then return false end
    for i, size in ipairs(layout) do
        if size ~= 0 and fields[i].n ~= size then return false end
    end
    return true
end

local function dissect_request(tvb, pinfo, tree, code)
    local len = tvb:len()
    tree:add(f.code, tvb(0, 1))
    if len < 3 then
        tree:add_proto_expert_info(e_malformed, "incomplete frame")
        return "incomplete frame"
    end
    local total = tvb(1, 2):le_uint()
    tree:add_le(f.length, tvb(1, 2))
    if total ~= len or total < 4 then
        tree:add_proto_expert_info(e_malformed, string.format("length %u, %u bytes", total, len))
        return "incomplete frame"
    end
    local check = 0
    for i = 0, len - 2 do check = bit.bxor(check, tvb(i, 1):uint()) end
    local ok = check == tvb(len - 1, 1):uint()
    local info = ""
    if code == 0x01 and len == 17 then
        tree:add_le(f.field_length, tvb(3, 2))
        tree:add(f.label, tvb(5, 11), text_of(tvb(5, 11)))
        info = "\"" .. text_of(tvb(5, 11)) .. "\""
    else
        local fields = split_fields(tvb, len - 1)
        if fields == nil or (commands[code] ~= nil and not fits(code, fields)) then
            tree:add_proto_expert_info(e_malformed)
        elseif commands[code] ~= nil then
            local function v(i) return fields[i].value end
            for _, fl in ipairs(fields) do tree:add_le(f.field_length, fl.len) end
            if code == 0x02 then
                tree:add(f.handle, v(1)); tree:add(f.name, v(2), text_of(v(2)))
                tree:add(f.mode, v(3)); tree:add(f.stamp, v(4), stamp_of(v(4)))
                info = string.format("handle %u \"%s\"", v(1):uint(), text_of(v(2)))
            elseif code == 0x03 then
                tree:add(f.handle, v(1)); tree:add(f.stamp, v(2), stamp_of(v(2)))
                info = string.format("handle %u", v(1):uint())
            elseif code == 0x04 then
                tree:add(f.name, v(1), text_of(v(1))); tree:add(f.stamp, v(2), stamp_of(v(2)))
                info = "\"" .. text_of(v(1)) .. "\""
            elseif code == 0x05 or code == 0x0A then
                tree:add(f.name, v(1), text_of(v(1)))
                info = "\"" .. text_of(v(1)) .. "\""
            elseif code == 0x06 then
                tree:add(f.handle, v(1)); tree:add_le(f.size, v(2)); tree:add_le(f.count, v(3))
                info = string.format("handle %u, %u x %u", v(1):uint(), v(2):le_uint(), v(3):le_uint())
            elseif code == 0x07 then
                tree:add(f.handle, v(1)); tree:add_le(f.size, v(2)); tree:add_le(f.count, v(3))
                tree:add(f.data_length, fields[4].len, fields[4].n)
                if v(4) then tree:add(f.data, v(4)) end
                info = string.format("handle %u, %u bytes", v(1):uint(), fields[4].n)
            elseif code == 0x08 then
                tree:add(f.handle, v(1)); tree:add_le(f.position, v(2)); tree:add_le(f.mode, v(3))
                info = string.format("handle %u to %d", v(1):uint(), v(2):le_int())
            elseif code == 0x09 then
                tree:add(f.name, v(1), text_of(v(1))); tree:add(f.second_name, v(2), text_of(v(2)))
                tree:add(f.stamp, v(3), stamp_of(v(3)))
                info = "\"" .. text_of(v(1)) .. "\" \"" .. text_of(v(2)) .. "\""
            elseif code == 0x0C then
                tree:add(f.handle, v(1))
                info = string.format("handle %u", v(1):uint())
            elseif code == 0x64 then
                tree:add(f.display_position, v(1)); tree:add(f.text_length, v(2))
                local t = v(3) and text_of(v(3)) or ""
                tree:add(f.text, v(3) or fields[3].len, t)
                info = "\"" .. t .. "\""
            elseif code == 0x65 then
                tree:add(f.on, v(1))
                info = v(1):uint() == 1 and "on" or (v(1):uint() == 0 and "off" or tostring(v(1):uint()))
            elseif code == 0xA1 then
                tree:add_le(f.baud, v(1))
                info = string.format("%u baud", v(1):le_uint() * 100)
            elseif code == 0xC1 or code == 0xC2 or code == 0xC4 then
                tree:add_le(f.value, v(1))
                info = string.format("%u", v(1):le_uint())
            end
        end
    end
    tree:add(f.check, tvb(len - 1, 1))
    local item = tree:add(f.check_ok, tvb(len - 1, 1), ok)
    if not ok then
        item:add_proto_expert_info(e_bad_check, string.format("should be 0x%02X", check))
        info = info .. " [bad check]"
    end
    return info
end

local function dissect_reply(tvb, tree)
    if tvb:len() < 3 then
        tree:add_proto_expert_info(e_malformed, "incomplete reply")
        return "incomplete reply"
    end
    local lead, status = tvb(0, 1):uint(), tvb(1, 1):uint()
    local ok = bit.bxor(lead, status) == tvb(2, 1):uint()
    tree:add(f.lead, tvb(0, 1))
    tree:add(f.status, tvb(1, 1))
    tree:add(f.check, tvb(2, 1))
    local item = tree:add(f.check_ok, tvb(2, 1), ok)
    local verdict
    if not ok then
        verdict = "bad check"
        item:add_proto_expert_info(e_bad_check)
    elseif status == 0 then
        verdict = "refused"
        tree:add_proto_expert_info(e_refused)
    else
        verdict = "ok"
    end
    tree:add(f.reply, tvb(0, 3), verdict)
    return "reply " .. verdict
end

local function dissect_data(tvb, tree, code)
    local n = tvb:len()
    tree:add(f.data_length, n)
    if code == 0x43 and n == 1 then
        local item = tree:add(f.card_status, tvb(0, 1))
        item:add(f.card_inserted, tvb(0, 1)); item:add(f.card_protected, tvb(0, 1))
        item:add(f.card_mounted, tvb(0, 1))
        return string.format("card status 0x%02X", tvb(0, 1):uint())
    elseif code == 0xC3 and n == 2 then
        tree:add_le(f.input, tvb(0, 2))
        return string.format("input %u", tvb(0, 2):le_uint())
    elseif code == 0xFF and n == 3 then
        local v = string.format("%u.%u.%u", tvb(0, 1):uint(), tvb(1, 1):uint(), tvb(2, 1):uint())
        tree:add(f.version, tvb(0, 3), v)
        return "version " .. v
    elseif code == 0x0C and n == 4 then
        tree:add_le(f.position, tvb(0, 4))
        return string.format("position %d", tvb(0, 4):le_int())
    elseif code == 0x0B then
        tree:add(f.entries, math.floor(n / 32))
        for at = 0, n - 32, 32 do
            local e = tvb(at, 32)
            local sub = tree:add(f.entry, e, text_of(e(0, 11)))
            sub:add(f.entry_attr, e(11, 1)); sub:add_le(f.entry_size, e(28, 4))
        end
        return string.format("%u entries", math.floor(n / 32))
    end
    tree:add(f.data, tvb(0, n))
    return string.format("%u bytes", n)
end

function tolvane.init()
    packets = {}
    last_request = nil
end

-- The kind and command of an inbound packet from its first comment.
local function from_comment()
    local first = frame_comment()
    if first == nil then return nil end
    local c = tostring(first.value)
    local kind, name = c:match("^(%a+) [a-z]+ (.+)$")
    if kind == "data" or kind == "reply" then
        local unknown = name:match("^unknown code 0x(%x%x)$")
        return kind, unknown and tonumber(unknown, 16) or codes[name]
    end
    if c == "unexpected bytes" then return "unexpected", nil end
    return nil
end

function tolvane.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "TOLVANE"
    local info = packets[pinfo.number]
    if info == nil then
        if pinfo.p2p_dir == P2P_DIR_SENT then
            info = {kind = "request", code = tvb(0, 1):uint()}
            last_request = info.code
        else
            local kind, code = from_comment()
            if kind == nil then
                kind = (tvb:len() == 3) and "reply" or "data"
                code = last_request
            end
            info = {kind = kind, code = code}
        end
        packets[pinfo.number] = info
    end
    local name = info.code and (commands[info.code] or string.format("unknown code 0x%02X", info.code)) or nil
    local subtree = tree:add(tolvane, tvb(), "Tolvane " .. info.kind .. (name and (" " .. name) or ""))
    subtree:add(f.kind, info.kind)
    if name then subtree:add(f.command, name) end
    local detail
    if info.kind == "request" then
        detail = dissect_request(tvb, pinfo, subtree, info.code)
    elseif info.kind == "reply" then
        detail = dissect_reply(tvb, subtree)
    elseif info.kind == "data" then
        detail = dissect_data(tvb, subtree, info.code)
    else
        subtree:add(f.data, tvb())
        detail = string.format("%u bytes", tvb:len())
    end
    local head = name or "unexpected bytes"
    if info.kind == "data" then head = head .. " data" end
    pinfo.cols.info = head .. ((detail ~= nil and detail ~= "") and (": " .. detail) or "")
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, tolvane)
