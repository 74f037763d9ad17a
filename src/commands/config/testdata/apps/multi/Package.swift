// swift-tools-version:5.9
import PackageDescription

let package = Package(name: "Pulse", targets: [.target(name: "Pulse")])
