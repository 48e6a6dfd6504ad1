// Validation and error placement of the sign-in form.

export type ValidationMode = 'blur' | 'change' | 'submit';
export type LoginField = 'email' | 'password';

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const LoginMessages = {
  emailRequired: 'Email is required.',
  emailInvalid: 'Please enter a valid email address.',
  passwordRequired: 'Password is required.',
  loginFailed: 'Login failed',
} as const;

// '' when valid. An empty field only complains on submit.
export function validateEmail(value: string, mode: ValidationMode): string {
  if (value === '') return mode === 'submit' ? LoginMessages.emailRequired : '';
  return EMAIL_PATTERN.test(value) ? '' : LoginMessages.emailInvalid;
}

export function validatePassword(value: string, mode: ValidationMode): string {
  if (value === '') return mode === 'submit' ? LoginMessages.passwordRequired : '';
  return '';
}

// Which field shows a failed sign-in's message.
export function loginErrorField(message: string): LoginField {
  const lower = message.toLowerCase();
  if (lower.includes('password') || lower.includes('incorrect')) return 'password';
  if (lower.includes('email') || lower.includes('user') || lower.includes('not found')) return 'email';
  return 'password';
}

export function loginFailureMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return LoginMessages.loginFailed;
}
