// KOLMIR helper script: set-default-output (switch the system output device).
// Usage: swift set_default_output.swift <device name>
// Makes the first device with exactly that name the default output device. The device for
// alert sounds is left alone.
// Exit 0 and "ok" on standard output; otherwise a line on standard error:
//   2 "missing device name"        no argument, or an empty one
//   3 "device not found: <name>"   no device with that name
//   4 "set failed rc=<status>"     CoreAudio refused the change
// The name arrives as an argument and is compared byte for byte (case and white space count).
import CoreAudio
import Foundation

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

// A string property of a device; nil when CoreAudio answers with a non-zero status.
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
guard let deviceName = arguments.first, !deviceName.isEmpty else {
    fail(2, "missing device name")
}
guard let target = allDevices().first(where: { hasName($0, deviceName) }) else {
    fail(3, "device not found: \(deviceName)")
}

var address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice)
var chosen = target
let status = AudioObjectSetPropertyData(
    AudioObjectID(kAudioObjectSystemObject), &address, 0, nil,
    UInt32(MemoryLayout<AudioDeviceID>.size), &chosen)
if status != noErr {
    fail(4, "set failed rc=\(status)")
}
print("ok")
exit(0)
