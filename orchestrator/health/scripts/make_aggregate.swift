// KOLMIR helper script: make-aggregate (the call-input aggregate device).
// Usage: swift make_aggregate.swift <aggregate name> <sub-device name> [more sub-device names]
// Removes every device with the aggregate's name (and one still carrying this aggregate's UID
// under another name, left from an earlier name setting), then creates a standard
// (side-by-side) aggregate of the named members, in argument order, the first one as clock
// master.
// Exit 0 and "created '<name>' id=<id>" on standard output; otherwise a line on standard error:
//   2 "usage: <agg> <sub1> [sub2...]"            fewer than two arguments
//   3 "sub not found: <sub>" or "no master uid"  a member without a device or a UID
//   4 "create failed rc=<status>"                CoreAudio refused the creation
// Names arrive as arguments and are compared byte for byte (case and white space count); the
// first device in the system's list with that name wins.
import CoreAudio
import Foundation

let uidPrefix = "dev.kolmir."
let aggregateUID = uidPrefix + "kolmir.callinput"

func fail(_ status: Int32, _ message: String) -> Never {
    FileHandle.standardError.write(Data((message + "\n").utf8))
    exit(status)
}

func globalAddress(_ selector: AudioObjectPropertySelector) -> AudioObjectPropertyAddress {
    return AudioObjectPropertyAddress(
        mSelector: selector,
        mScope: kAudioObjectPropertyScopeGlobal,
        mElement: kAudioObjectPropertyElementMain)
}

func allDevices() -> [AudioDeviceID] {
    let system = AudioObjectID(kAudioObjectSystemObject)
    var address = globalAddress(kAudioHardwarePropertyDevices)
    var size: UInt32 = 0
    guard AudioObjectGetPropertyDataSize(system, &address, 0, nil, &size) == noErr else {
        return []
    }
    let count = Int(size) / MemoryLayout<AudioDeviceID>.size
    if count == 0 {
        return []
    }
    var devices = [AudioDeviceID](repeating: 0, count: count)
    guard AudioObjectGetPropertyData(system, &address, 0, nil, &size, &devices) == noErr else {
        return []
    }
    // The list may have shrunk between the two calls.
    return Array(devices.prefix(Int(size) / MemoryLayout<AudioDeviceID>.size))
}

// A string property (name, UID) of a device; nil when CoreAudio answers with a non-zero status.
func stringProperty(_ device: AudioDeviceID, _ selector: AudioObjectPropertySelector) -> String? {
    var address = globalAddress(selector)
    var value: Unmanaged<CFString>? = nil
    var size = UInt32(MemoryLayout<Unmanaged<CFString>?>.size)
    guard AudioObjectGetPropertyData(device, &address, 0, nil, &size, &value) == noErr,
        let text = value
    else {
        return nil
    }
    return text.takeRetainedValue() as String
}

func hasName(_ device: AudioDeviceID, _ name: String) -> Bool {
    guard let own = stringProperty(device, kAudioObjectPropertyName) else {
        return false
    }
    return own.utf8.elementsEqual(name.utf8)
}

func hasUID(_ device: AudioDeviceID, _ uid: String) -> Bool {
    guard let own = stringProperty(device, kAudioDevicePropertyDeviceUID) else {
        return false
    }
    return own.utf8.elementsEqual(uid.utf8)
}

let arguments = Array(CommandLine.arguments.dropFirst())
if arguments.count < 2 {
    fail(2, "usage: <agg> <sub1> [sub2...]")
}
let aggregateName = arguments[0]
let subNames = Array(arguments.dropFirst())
let devices = allDevices()

// The rebuild always starts clean, also when the old device still worked.
for device in devices where hasName(device, aggregateName) || hasUID(device, aggregateUID) {
    _ = AudioHardwareDestroyAggregateDevice(device)
}

var memberDevices: [AudioDeviceID] = []
var members: [[String: Any]] = []
for sub in subNames {
    guard let device = devices.first(where: { hasName($0, sub) }),
        let uid = stringProperty(device, kAudioDevicePropertyDeviceUID)
    else {
        fail(3, "sub not found: \(sub)")
    }
    memberDevices.append(device)
    members.append([kAudioSubDeviceUIDKey: uid])
}

guard let masterUID = stringProperty(memberDevices[0], kAudioDevicePropertyDeviceUID) else {
    fail(3, "no master uid")
}

let aggregateDescription: [String: Any] = [
    kAudioAggregateDeviceNameKey: aggregateName,
    kAudioAggregateDeviceUIDKey: aggregateUID,
    kAudioAggregateDeviceSubDeviceListKey: members,
    kAudioAggregateDeviceMasterSubDeviceKey: masterUID,
    kAudioAggregateDeviceIsStackedKey: 0,
]
var created = AudioObjectID(0)
let status = AudioHardwareCreateAggregateDevice(aggregateDescription as CFDictionary, &created)
if status != noErr {
    fail(4, "create failed rc=\(status)")
}
print("created '\(aggregateName)' id=\(created)")
exit(0)
