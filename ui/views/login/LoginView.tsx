import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { getApiBaseUrl, setApiBaseUrl } from '../../foundation/apiConfig';
import { useAuth } from '../../foundation/AuthProvider';
import { Spinner } from '../icons';
import { apiBaseUrlOf, environmentOf, SWITCHABLE_ENVIRONMENTS, type Environment } from './environment';
import { loginErrorField, loginFailureMessage, validateEmail, validatePassword } from './loginForm';
import { log } from '../../foundation/logger';

// The sign-in screen.
export function LoginView() {
  const { login } = useAuth();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [emailError, setEmailError] = useState('');
  const [passwordError, setPasswordError] = useState('');
  const [environment, setEnvironment] = useState<Environment>('live');
  const [switcherShown, setSwitcherShown] = useState(false);
  const [passwordShown, setPasswordShown] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    emailRef.current?.focus();
    let live = true;
    getApiBaseUrl().then(
      (url) => live && setEnvironment(environmentOf(url)),
      () => live && setEnvironment('live'),
    );
    return () => {
      live = false;
    };
  }, []);

  const toggleSwitcher = () => setSwitcherShown((shown) => !shown);
  const onIconKey = (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      toggleSwitcher();
    }
  };

  const switchEnvironment = async (next: Environment) => {
    try {
      const url = await setApiBaseUrl(apiBaseUrlOf(next));
      setEnvironment(next);
      log.info(`[LoginView] Switched environment to ${next} (${url})`);
    } catch (error) {
      log.error('Failed to switch environment:', error);
    }
  };

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    setEmailError('');
    setPasswordError('');
    const emailMessage = validateEmail(email, 'submit');
    const passwordMessage = validatePassword(password, 'submit');
    setEmailError(emailMessage);
    setPasswordError(passwordMessage);
    if (emailMessage || passwordMessage) return;
    setSubmitting(true);
    try {
      await login({ email, password });
    } catch (error) {
      const message = loginFailureMessage(error);
      if (loginErrorField(message) === 'email') setEmailError(message);
      else setPasswordError(message);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <main className="screen screen--center login">
      <header className="screen__header">
        <img
          className="app-icon app-icon--button"
          src="/icon.png"
          alt="Time Tracker Icon"
          title="Click to toggle environment switcher"
          role="button"
          tabIndex={0}
          aria-expanded={switcherShown}
          aria-controls="env-switch"
          onClick={toggleSwitcher}
          onKeyDown={onIconKey}
        />
        <h1 className="screen__title">Velmora</h1>
        <p className="screen__subtitle">Sign in to start tracking</p>
      </header>

      {switcherShown && (
        <div id="env-switch" className="env-switch" role="group" aria-label="Backend environment">
          {SWITCHABLE_ENVIRONMENTS.map(({ environment: env, label }) => (
            <button
              key={env}
              type="button"
              className="env-switch__btn"
              aria-pressed={environment === env}
              onClick={() => void switchEnvironment(env)}
            >
              {label}
            </button>
          ))}
        </div>
      )}

      <form className="form" noValidate onSubmit={(event) => void onSubmit(event)}>
        <div className="field">
          <label className="field__label" htmlFor="login-email">
            Email<span className="field__required" aria-hidden="true">*</span>
          </label>
          <input
            ref={emailRef}
            id="login-email"
            name="email"
            className="input"
            type="text"
            inputMode="email"
            autoComplete="username"
            placeholder="you@example.com"
            required
            aria-required="true"
            aria-invalid={emailError !== ''}
            aria-describedby={emailError ? 'login-email-error' : undefined}
            value={email}
            onChange={(event) => {
              setEmail(event.target.value);
              if (emailError) setEmailError(validateEmail(event.target.value, 'change'));
            }}
            onBlur={() => setEmailError(validateEmail(email, 'blur'))}
          />
          {emailError && (
            <p id="login-email-error" className="field__error" role="alert">
              {emailError}
            </p>
          )}
        </div>

        <div className="field">
          <label className="field__label" htmlFor="login-password">
            Password<span className="field__required" aria-hidden="true">*</span>
          </label>
          <div className="input-wrap">
            <input
              id="login-password"
              name="password"
              className="input input--with-action"
              type={passwordShown ? 'text' : 'password'}
              autoComplete="current-password"
              placeholder="••••••••"
              required
              aria-required="true"
              aria-invalid={passwordError !== ''}
              aria-describedby={passwordError ? 'login-password-error' : undefined}
              value={password}
              onChange={(event) => {
                setPassword(event.target.value);
                if (passwordError) setPasswordError(validatePassword(event.target.value, 'change'));
              }}
              onBlur={() => setPasswordError(validatePassword(password, 'blur'))}
            />
            {password !== '' && (
              <button
                type="button"
                className="input-action"
                tabIndex={-1}
                onClick={() => setPasswordShown((shown) => !shown)}
              >
                <img
                  src={passwordShown ? '/assets/icons/eye-off.svg' : '/assets/icons/eye.svg'}
                  alt={passwordShown ? 'Hide password' : 'Show password'}
                />
              </button>
            )}
          </div>
          {passwordError && (
            <p id="login-password-error" className="field__error" role="alert">
              {passwordError}
            </p>
          )}
        </div>

        <button type="submit" className="btn btn--primary btn--block" disabled={submitting}>
          {submitting ? (
            <>
              <Spinner /> Signing In
            </>
          ) : (
            'Sign In'
          )}
        </button>
      </form>
    </main>
  );
}
