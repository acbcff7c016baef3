// KOLMIR helper script: create-aggregate (the multi-output device "Call Output").
// Usage: swift create_aggregate.swift <device name> <sub-device name> [more sub-device names]
// Creates a stacked aggregate (every member plays the same output) of the named members, in
// argument order, without a clock master, unless a device of that name exists already.
// Exit 0 and "created <id>", or "exists" when the name is taken (nothing is changed then);
// otherwise a line on standard error:
//   2 "usage: <name> <sub1> [sub2 ...]"  fewer than two arguments
//   3 "sub not found: <sub>"             a member without a device or a UID
//   4 "create failed rc=<status>"        CoreAudio refused the creation
// Names arrive as arguments and are compared byte for byte (case and white space count); the
// first device in the system's list with that name wins.
import CoreAudio
import Foundation

let uidPrefix = "dev.kolmir."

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

let arguments = Array(CommandLine.arguments.dropFirst())
if arguments.count < 2 {
    fail(2, "usage: <name> <sub1> [sub2 ...]")
}
let deviceName = arguments[0]
let subNames = Array(arguments.dropFirst())
let devices = allDevices()

if devices.contains(where: { hasName($0, deviceName) }) {
    print("exists")
    exit(0)
}

var members: [[String: Any]] = []
for sub in subNames {
    guard let device = devices.first(where: { hasName($0, sub) }),
        let uid = stringProperty(device, kAudioDevicePropertyDeviceUID)
    else {
        fail(3, "sub not found: \(sub)")
    }
    members.append([kAudioSubDeviceUIDKey: uid])
}

let aggregateDescription: [String: Any] = [
    kAudioAggregateDeviceNameKey: deviceName,
    kAudioAggregateDeviceUIDKey: uidPrefix + "kolmir." + deviceName,
    kAudioAggregateDeviceSubDeviceListKey: members,
    kAudioAggregateDeviceIsStackedKey: 1,
]
var created = AudioObjectID(0)
let status = AudioHardwareCreateAggregateDevice(aggregateDescription as CFDictionary, &created)
if status != noErr {
    fail(4, "create failed rc=\(status)")
}
print("created \(created)")
exit(0)
