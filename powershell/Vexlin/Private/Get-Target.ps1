# The computers a command was given, each once: Name, and Open (what
# New-PSSession is given) or Session (one the caller opened). A computer
# listed twice, in any letter case, is warned of and worked on once.
function Get-Target {
    param([string] $Set, [hashtable] $Bound, [int] $ConnectTimeoutSec)
    $ms = $ConnectTimeoutSec * 1000
    $items = switch ($Set) {
        'ComputerName' { $Bound['ComputerName'] }
        'HostName' { $Bound['HostName'] }
        'SSHConnection' { $Bound['SSHConnection'] }
        'Session' { $Bound['Session'] }
    }
    $seen = @{}
    foreach ($item in $items) {
        $target = @{ Name = $null; Open = $null; Session = $null }
        switch ($Set) {
            'ComputerName' {
                $target.Name = [string]$item
                # The session's options are made where it is opened, from
                # OpenTimeoutMs.
                $target.Open = @{ ComputerName = $item; UseSSL = [bool]$Bound['UseSSL']; OpenTimeoutMs = $ms }
                if ($Bound['Credential']) { $target.Open.Credential = $Bound['Credential'] }
            }
            'HostName' {
                $target.Name = [string]$item
                $target.Open = @{ HostName = $item; ConnectingTimeout = $ms; Options = Join-SSHOption $Bound['SSHOption'] }
                if ($Bound['UserName']) { $target.Open.UserName = $Bound['UserName'] }
                if ($Bound['KeyFilePath']) { $target.Open.KeyFilePath = $Bound['KeyFilePath'] }
            }
            'SSHConnection' {
                $target.Name = if ($item.ContainsKey('HostName')) { [string]$item.HostName } else { [string]$item.ComputerName }
                # A connection without ConnectingTimeout gets none at all:
                # PowerShell 7.6 gives it up at once.
                $connection = $item.Clone()
                if (-not $connection.ContainsKey('ConnectingTimeout')) { $connection.ConnectingTimeout = $ms }
                $given = $null
                if ($connection.ContainsKey('Options')) { $given = $connection.Options }
                $connection.Options = Join-SSHOption $given
                # PowerShell 7.6 takes Port only when it reads that key
                # after HostName, and a hashtable's order changes from one
                # process to the next: the port goes into the host name,
                # which holds it in any order.
                foreach ($name in 'HostName', 'ComputerName') {
                    if ($connection.ContainsKey($name) -and $connection.ContainsKey('Port') -and "$($connection[$name])" -notmatch ':') {
                        $connection[$name] = "$($connection[$name]):$($connection.Port)"
                        $connection.Remove('Port')
                    }
                }
                $target.Open = @{ SSHConnection = @($connection) }
            }
            'Session' {
                $target.Name = $item.ComputerName
                $target.Session = $item
            }
        }
        $key = $target.Name.ToLowerInvariant()
        if ($Set -eq 'SSHConnection' -and $item.ContainsKey('Port')) { $key += ":$($item.Port)" }
        if ($Set -eq 'Session') { $key = "session $($item.InstanceId)" }
        if ($seen.ContainsKey($key)) { Write-Warning "$($target.Name) is listed twice"; continue }
        $seen[$key] = $true
        $target
    }
}

# The caller's ssh options, with those the caller left out: never ask on
# the terminal (a first run at a console against computers whose keys are
# not known would ask for each, all at once), and give up a link that
# goes silent.
function Join-SSHOption($given) {
    $options = @{ BatchMode = 'yes'; ServerAliveInterval = '10'; ServerAliveCountMax = '3' }
    if ($given) {
        foreach ($key in $given.Keys) { $options[$key] = $given[$key] }
    }
    $options
}
