android {
    namespace = "com.example.pulse"
    defaultConfig {
        applicationId = "com.example.pulse.android"
        minSdk = 26
    }
}
